// When plugin inspectors run and what becomes of their rows in the home file index:
// the scan-time runs over the files a volume scan inspected, the incomplete marks of
// failed or cut-short calls, reading and querying one inspector's rows, and rebuilds
// over chosen files or every indexed file. No result is cached; every operation opens
// its own handle on the index and closes it before it returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/timefmt.h"
#include "files/index/plugininspectors.h"
#include "files/index/record.h"

namespace zar::files {
class Store;
}  // namespace zar::files

namespace zar::plugins {
class ContributionsHost;  // plugins/host/contributions_host.h
}  // namespace zar::plugins

namespace zar::plugins::contrib {

struct InspectorContribution;

// One row as callers receive it.
struct PluginInspectorResult {
  std::string PluginID;
  std::string InspectorID;
  std::string ContentDigest;
  std::string FilePath;
  int64_t Size = 0;
  base::Time Modified;
  std::map<std::string, json::Value> Fields;
  std::string SearchText;
  bool Complete = false;
  base::Time ObservedAt;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("pluginId", &PluginInspectorResult::PluginID),
                        Field("inspectorId", &PluginInspectorResult::InspectorID),
                        Field("contentDigest", &PluginInspectorResult::ContentDigest),
                        Field("filePath", &PluginInspectorResult::FilePath),
                        Field("size", &PluginInspectorResult::Size),
                        Field("modified", &PluginInspectorResult::Modified),
                        Field("fields", &PluginInspectorResult::Fields),
                        Field("searchText", &PluginInspectorResult::SearchText, json::OmitEmpty),
                        Field("complete", &PluginInspectorResult::Complete),
                        Field("observedAt", &PluginInspectorResult::ObservedAt));
  }
};

// What a rebuild did: rows (or paths) purged, calls that stored an answer, and files
// that failed or could not be inspected.
struct PluginRebuildReport {
  int64_t Purged = 0;
  int64_t Built = 0;
  int64_t Failed = 0;
  bool operator==(const PluginRebuildReport&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("purged", &PluginRebuildReport::Purged),
                        json::Field("built", &PluginRebuildReport::Built),
                        json::Field("failed", &PluginRebuildReport::Failed));
  }
};

// The home file index, `.zevarizov/db/files.sqlite` under root, opened (and created
// when missing) for one operation.
Result<std::shared_ptr<files::Store>> openPluginInspectorStore(std::string_view root);

// The scanner's hook after a volume scan: runs every accepting inspector of the
// eligible plugins on every given file whose row is not current, one call after
// another; a failed call marks the file incomplete for that inspector. Once ctx ends,
// every remaining accepted pair is marked incomplete (current rows kept) and no guest is
// called. Reports nothing. The caller must not hold mu.
void RunScanInspectors(ContributionsHost* host, const base::Context& ctx, const std::vector<files::Record>& records);
// Whether RunScanInspectors would find any inspector to run: some eligible plugin
// contributes one. A registry that cannot be read has none. The caller must not hold mu.
bool HasScanInspectors(ContributionsHost* host);

// Writes the file's incomplete row for the inspector (replacing whatever row it had)
// through index, else through a handle of its own; the IfNeeded form writes nothing
// while the row is current or the question fails, and writes through store.
Status markInspectorIncomplete(ContributionsHost& host, const InspectorContribution& inspector,
                               const files::Record& file, files::Store* index = nullptr);
Status markInspectorIncompleteIfNeeded(ContributionsHost& host, files::Store& store,
                                       const InspectorContribution& inspector, const files::Record& file);

// The row of the active release's inspector for path; "inspector result not found"
// when there is none. The inspector is resolved first, so a plugin that may not run
// has no rows to read.
Result<PluginInspectorResult> PluginInspectorResultFor(ContributionsHost* host, std::string_view plugin_id,
                                                       std::string_view inspector_id, std::string_view path);
// The rows of the inspector at path and below it (all when empty), ordered by path, at
// most limit (500 when below 1).
Result<std::vector<PluginInspectorResult>> PluginInspectorQuery(ContributionsHost* host, std::string_view plugin_id,
                                                                std::string_view inspector_id, std::string_view path,
                                                                int limit);
// Deletes the inspector's rows of the paths (or, with none, all of its rows), puts the
// search text of other plugins in their place, and inspects the files again without
// consulting the rows. With no paths every file of every index the project keeps is
// visited. Errors come with the counts reached.
std::pair<PluginRebuildReport, Status> PluginRebuildInspector(ContributionsHost* host, const base::Context& ctx,
                                                              std::string_view plugin_id, std::string_view inspector_id,
                                                              const std::vector<std::string>& paths);

}  // namespace zar::plugins::contrib
