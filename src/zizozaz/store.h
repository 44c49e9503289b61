// What a collection leaves in the project and remembers about it: the comparison of a
// source's records with its last ones, snapshots, change logs, per-source state and the
// schedule file, and the safe reading and writing of project files beneath all of them.
// A write replaces a whole file through a temporary file beside it and a rename, with
// every folder on the way opened without following a symbolic link, so readers see the
// old or the new content and a link planted in the tree never redirects a write. The
// functions hold no locks: the engine runs one collection at a time and serialises
// schedule changes. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "netfetch/fetch.h"
#include "zizozaz/definition.h"
#include "zizozaz/parse.h"

namespace zar::zizozaz {

// Bounds of the files, in bytes of JSON text before compression.
inline constexpr size_t kMaxSnapshotBytes = size_t{64} << 20;
inline constexpr size_t kMaxChangeLogBytes = size_t{10} << 20;
inline constexpr size_t kMaxStateBytes = size_t{16} << 20;
inline constexpr size_t kMaxScheduleBytes = size_t{1} << 20;
inline constexpr size_t kMaxSchedules = 1000;

inline constexpr std::string_view kSchedulesPath = ".zevarizov/zizozaz/schedules.json";
inline constexpr std::string_view kStateDir = ".zevarizov/zizozaz/state";

// One line of a change log.
struct Change {
  std::string SourceID;
  std::string Kind;  // "added", "changed" or "removed"
  zizozaz::Record Record;  // removed: only ID and the last known Digest
  std::string At;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("sourceId", &Change::SourceID), json::Field("kind", &Change::Kind),
                        json::Field("record", &Change::Record), json::Field("at", &Change::At));
  }
};

// The head of a snapshot.
struct SnapshotMeta {
  std::string Collection;
  std::string SourceID;
  std::string FetchedAt;
  int HTTPStatus = 0;
  std::string ResponseSHA256;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("collection", &SnapshotMeta::Collection),
                        json::Field("sourceId", &SnapshotMeta::SourceID),
                        json::Field("fetchedAt", &SnapshotMeta::FetchedAt),
                        json::Field("httpStatus", &SnapshotMeta::HTTPStatus),
                        json::Field("responseSha256", &SnapshotMeta::ResponseSHA256));
  }
};

// What a run remembers of one source between runs.
struct SourceState {
  std::string DefinitionFingerprint;
  netfetch::Validators Validators;  // always written, "{}" when empty
  std::string ResponseSHA256;
  std::map<std::string, std::string> Records;  // record id to digest
  std::string LastSuccess;                     // "" for never
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("definitionFingerprint", &SourceState::DefinitionFingerprint, json::OmitEmpty),
                        json::Field("validators", &SourceState::Validators),
                        json::Field("responseSha256", &SourceState::ResponseSHA256, json::OmitEmpty),
                        json::Field("records", &SourceState::Records, json::OmitEmpty),
                        json::Field("lastSuccess", &SourceState::LastSuccess, json::OmitEmpty));
  }
};

// One entry of the schedule file.
struct ScheduleState {
  std::string CollectionID;
  std::string Interval;
  std::vector<std::string> Origins;
  bool Enabled = false;
  bool Paused = false;
  std::string NextRun;
  std::string LastRun;
  std::string LastStatus;
  std::string PendingRunID;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("collectionId", &ScheduleState::CollectionID),
                        json::Field("interval", &ScheduleState::Interval),
                        json::Field("origins", &ScheduleState::Origins, json::OmitEmpty),
                        json::Field("enabled", &ScheduleState::Enabled), json::Field("paused", &ScheduleState::Paused),
                        json::Field("nextRun", &ScheduleState::NextRun, json::OmitEmpty),
                        json::Field("lastRun", &ScheduleState::LastRun, json::OmitEmpty),
                        json::Field("lastStatus", &ScheduleState::LastStatus, json::OmitEmpty),
                        json::Field("pendingRunId", &ScheduleState::PendingRunID, json::OmitEmpty));
  }
};

// The changes from previous (id to digest) to records, all stamped with at, sorted by
// kind and then id; and the current id-to-digest map.
std::pair<std::vector<Change>, std::map<std::string, std::string>> Compare(
    std::string_view source_id, const std::map<std::string, std::string>& previous,
    const std::vector<Record>& records, const base::Time& at);

// The snapshot file's bytes (gzip when the source's output asks for it). Records keep
// '<', '>' and '&' as they are.
Result<std::string> EncodeSnapshot(std::string_view collection, std::string_view source_id,
                                   std::string_view fetched_at, int http_status, std::string_view response_sha256,
                                   const Source& source, const std::vector<Record>& records);

// Appends one line per change to the change log at path (gzip when it ends in ".gz"),
// keeping the newest lines within kMaxChangeLogBytes. A line that alone exceeds the
// bound is left out and named in warnings. An existing file that is not a change log
// is never replaced.
Status AppendChangeLog(std::string_view root, std::string_view path, const std::vector<Change>& changes,
                       std::vector<std::string>* warnings = nullptr);

// The newest whole lines of text that fit in limit bytes; a line longer than limit on
// its own is skipped rather than cut.
std::string tailLines(std::string_view text, size_t limit);
// The gzip stream data (members one after another read as one) decompressed, refused
// beyond limit bytes.
Result<std::string> ungzipBounded(std::string_view data, size_t limit);
// data as one gzip member at the default level.
Result<std::string> gzipBytes(std::string_view data);

// A project path with '/' (backslashes read as '/'), refused unless relative and
// already in its clean form.
Result<std::string> cleanProjectPath(std::string_view path);
// True when target is base or lies below it (both absolute, compared lexically).
bool within(std::string_view base, std::string_view target);

// Replaces the file at the project path with data (mode 0644). The path may not equal,
// lie inside or contain any of protected (project paths; empty ones are skipped).
Status WriteProjectFile(std::string_view root, std::string_view path, const std::vector<std::string>& protected_paths,
                        std::string_view data);
// WriteProjectFile for a snapshot: an existing target is replaced only when it begins
// with a snapshot head (decompressed for ".gz"), so an edited output path cannot
// replace some other project file.
Status writeSnapshotFile(std::string_view root, std::string_view path,
                         const std::vector<std::string>& protected_paths, std::string_view data);
// Removes the file at the project path, reached without following a link; a missing
// file is no error.
Status removeProjectFile(std::string_view root, std::string_view path);
// The regular file at the project path, at most limit bytes.
Result<std::string> ReadProjectFile(std::string_view root, std::string_view path, size_t limit);

// Creates the folders from the resolved root down to folder (absolute, below root),
// refusing a component that is a symbolic link or no folder.
Status mkdirPathNoSymlinks(std::string_view root, std::string_view folder);
// Checks that every folder from root down to folder exists, is a folder and no link.
Status checkNoSymlinkPath(std::string_view root, std::string_view folder);

// The state at the project path; a missing file is an empty state.
Result<SourceState> ReadSourceState(std::string_view root, std::string_view path);
Status WriteSourceState(std::string_view root, std::string_view path, const SourceState& state);

// The schedule file's entries sorted by collection id; none when it is missing.
Result<std::vector<ScheduleState>> ReadSchedules(std::string_view root);
// Adds the entry, or replaces the first one of its collection id.
Status PutSchedule(std::string_view root, const ScheduleState& state);
// Drops every entry of the collection id; the file is written even when none was there.
Status RemoveSchedule(std::string_view root, std::string_view collection_id);
Status WriteSchedules(std::string_view root, std::vector<ScheduleState> states);
// The first entry whose collection id equals id exactly.
std::optional<ScheduleState> FindSchedule(const std::vector<ScheduleState>& states, std::string_view id);

// 1 to 64 of a-z, 0-9 and '-', neither first nor last '-'.
bool validCollectionID(std::string_view id);

}  // namespace zar::zizozaz
