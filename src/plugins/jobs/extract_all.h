// The "containers.extract-all" kind: its params (the destination folder, one entry a
// unit and the running tally), how a submission chooses the entries of an inspected
// program and their destinations, and the tally the units add to. Pure functions of
// their arguments, safe from any thread; the steps that call the backends are steps.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugins/jobs/records.h"

namespace zar::executable {
struct Manifest;
}

namespace zar::plugins::jobs {

// One entry to extract: the manifest entry, its name for log lines, the representation
// and the project path to write. Members in this order when first written.
struct ExtractAllEntry {
  std::string ID;
  std::string Name;
  std::string Representation;
  std::string Dest;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &ExtractAllEntry::ID), json::Field("name", &ExtractAllEntry::Name),
                        json::Field("representation", &ExtractAllEntry::Representation),
                        json::Field("dest", &ExtractAllEntry::Dest));
  }
};

struct ExtractAllTally {
  int64_t Wrote = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("failed", &ExtractAllTally::Failed),
                        json::Field("skipped", &ExtractAllTally::Skipped),
                        json::Field("wrote", &ExtractAllTally::Wrote));
  }
};

struct ExtractAllParams {
  std::string DestDir;
  std::vector<ExtractAllEntry> Entries;
  std::string SourceSHA256;
  ExtractAllTally Tally;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dest_dir", &ExtractAllParams::DestDir),
                        json::Field("entries", &ExtractAllParams::Entries),
                        json::Field("source_sha256", &ExtractAllParams::SourceSHA256),
                        json::Field("tally", &ExtractAllParams::Tally));
  }
};

// The params of a job, checked in this order: "extract-all params required" (empty),
// "extract-all params invalid: <reason>", "extract-all dest_dir required" (blank),
// "extract-all entries required".
Result<ExtractAllParams> parseExtractAllParams(std::string_view params);
// Whether params decode with at least one entry.
bool extractAllParamsHasEntries(std::string_view params);
// The destination folder of a submission: the trimmed "dest_dir" of the input document,
// else of the request's params, else the folder beside the source (UniqueBesideDir).
std::string destDirFromExtractAllSubmit(std::string_view input, const PluginJobSubmitRequest& req);
// The project path of an entry: the folder (trailing slashes removed), then the entry
// name's non-empty segments each made a safe file name; the folder itself when none.
std::string ContainerEntryExtractDest(std::string_view dest_dir, std::string_view entry_name);
// The entries of the manifest to extract, in order: neither folders, icons nor ".info"
// files, each with the first representation of its first "extract" action that lists one.
std::vector<ExtractAllEntry> ExtractAllEntriesFromManifest(std::string_view dest_dir, const executable::Manifest& m);
// Gives every entry whose destination an earlier one already has a free name of its
// own: " (2)", " (3)" and so on before the last segment's extension.
void uniqueExtractAllDests(std::vector<ExtractAllEntry>& entries);
// The params as a submission writes them: compact, members by name, a zero tally.
Result<std::string> marshalExtractAllJobParams(std::string_view dest_dir, std::string_view source_sha256,
                                               const std::vector<ExtractAllEntry>& entries);
// params with the increments added to its tally, written again with members sorted at
// every level and members this kind does not know kept; params that are no object start
// from an empty one.
std::string mergeExtractAllTally(std::string_view params, int64_t wrote, int64_t skipped, int64_t failed);
// The tally of params; zero when it cannot be read.
ExtractAllTally readExtractAllTally(std::string_view params);
// "extract-all done: wrote %d, skipped %d, failed %d".
std::string extractAllTerminalLog(const ExtractAllTally& tally);
// The trimmed name, else the trimmed destination.
std::string entryNameForLog(const ExtractAllEntry& entry);

}  // namespace zar::plugins::jobs
