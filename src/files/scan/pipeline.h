// Package-internal pieces shared by the scanner (scanner.cpp) and its inspection
// pipeline (pipeline.cpp): the walk filter, the throttled progress reporter, one
// inspection job and the inspector chain. Not a public interface of the package.
// The reporter is thread-safe; everything else is used by one thread at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/sync.h"
#include "files/index/store.h"
#include "files/scan/scanner.h"
#include "files/scan/walk.h"
#include "platform/fd.h"

namespace zar::files::scan {

// Delivers scan progress at most every 120 ms within a phase (forced and first-of-phase
// reports always), stamping the elapsed times; calls Progress under its own lock.
class Reporter {
 public:
  using Clock = std::chrono::steady_clock;
  Reporter(std::function<void(const ScanProgress&)> progress, Clock::time_point start);
  void Report(ScanProgress p, bool force);
  // Whether an unforced report of phase would be delivered now; lets a producer skip
  // building one that the throttle drops (Report decides again).
  bool Due(std::string_view phase);
  // As a ScanReportFunc for OnDocs.
  ScanReportFunc Func();

 private:
  std::function<void(const ScanProgress&)> progress_;
  std::mutex mu_;  // guards the fields below and serialises calls of progress_
  std::string last_phase_;
  Clock::time_point phase_start_;
  std::optional<Clock::time_point> last_report_;
  const Clock::time_point start_;
};

// One file to inspect.
struct Job {
  std::string rel;
  std::string abs;
  // What the inspectors open when abs is longer than the system takes: a path through
  // dir, the file's folder held open for as long as the job lives. Empty otherwise.
  std::string io;
  std::shared_ptr<platform::Fd> dir;
  base::FileInfo info;
  std::optional<base::DirEntry> entry;  // the walk's entry, when there is one
  bool is_link = false;
  std::optional<std::string> known_hash;  // see Scanner::InspectOne
  Record base;
  // The key of the file's stored row, kept when the file cannot be read.
  std::optional<std::string> stored;
  // The light pass wrote this file's record already: its heavy record replaces it.
  bool light_done = false;
};

enum class Mode { Light, Heavy, All };

struct ChainResult {
  Record rec;
  bool needs_heavy = false;
};

// Runs the scanner's inspector chain on job in mode.
Result<ChainResult> Inspect(const Scanner& s, const Job& job, Mode mode);
// Whether some heavy inspector answers Supports and Heavy for a fresh context of job;
// when warmup is given, sets it to that inspector's Warmup for the file.
bool HeavyFor(const Scanner& s, const Job& job, std::function<void()>* warmup = nullptr);

// Called for each entry the walk filter passes: (rel, abs, entry). Returning an error
// ends the walk with it.
using Visitor = std::function<Status(const std::string&, const std::string&, const TreeEntry&)>;
// Called for a folder (rel) that could not be listed; the walk skips it and goes on.
using UnlistedFunc = std::function<void(const std::string&, const Error&)>;
// The walk filter of a scan over s.Root. on_unlisted may be empty (then the folder is
// skipped silently).
Status Walk(const base::Context& ctx, const Scanner& s, const Visitor& visit, const UnlistedFunc& on_unlisted);

// The roots of s.Root and of s.Volumes with every link resolved, s.Root first.
std::vector<VolumeRoot> FollowRoots(const Scanner& s);
// Where the symbolic link at abs leads, with every link resolved, when it may be
// followed: into one of roots and not into the home volume's own state folder. A link
// that leads elsewhere is recorded as a link, so nothing outside the project is read
// through one. The inspectors then read the resolved path, the one that was checked.
std::optional<std::string> FollowTarget(const std::vector<VolumeRoot>& roots, const std::string& abs);

// The stored rows of one volume, met beside a walk. The rows under "@<volume>/" are
// read in path order a part at a time, so memory holds one part plus the rows passed
// over without being met: rows of files that are gone, and rows met a little later
// because a folder lists "a" before "a.txt" while paths sort "a.txt" before "a/b". The
// rows outside that range (bare relative paths of older indexes) are few and read whole.
// The parts are read one after another on a thread of its own, at most two parts ahead
// of the walk. Rows written while the walk runs are never read back: a row is written
// only for a path the walk has met, and every part that could hold that path was read
// before. One walk's thread uses it.
class StoredRows {
 public:
  // store may be null: no rows.
  StoredRows(const Store* store, std::string_view volume);
  // Stops the reading thread.
  ~StoredRows();
  // Reads the rows outside the range and starts reading the range; comes first.
  Status Open();
  // The row at stored path, marked met; none when no row has that path or it was met.
  Result<std::optional<ScanRow>> Take(std::string_view path);
  // Whether some row lies outside the range.
  bool HasOutside() const { return !outside_.empty(); }
  // The stored paths of the rows never met, reading the rest of the volume.
  Result<std::vector<std::string>> NotMet();

 private:
  struct Part {
    std::vector<ScanPathRow> rows;
    bool last = false;  // no row after these
  };
  // Up to limit rows after the stored path after.
  Result<Part> readRows(const std::string& after, size_t limit) const;
  Status readPart();
  // The reading thread: every part after after, in order, into ahead_.
  void readAhead(std::string after);

  const Store* store_;
  const std::string vol_;
  const std::string low_, high_;  // "@<volume>/" and "@<volume>0": the range read in parts
  std::unordered_map<std::string, ScanRow> outside_;
  std::vector<ScanPathRow> part_;  // the part read last; rows before pos_ have moved on
  size_t pos_ = 0;
  std::string last_;                 // the last path read so far
  bool end_ = false;                 // no row after part_
  std::vector<ScanPathRow> passed_;  // in path order; Row.Seen marks those met late
  // The parts the thread has read and the walk has not taken yet; a failed read ends
  // the thread, and the parts after it are then read on the walk's thread.
  base::BoundedQueue<Result<Part>> ahead_{1};
  bool reading_ahead_ = false;  // parts come from ahead_
  std::jthread reader_;
};

// The counting walk's comparison of files with their stored rows: the same test as the
// inspection step's, for files that would keep their row as stored. It gives up
// (active turns false) at the first file that would be inspected or cannot be read.
class Precheck {
 public:
  struct Facts {
    int64_t size = 0;
    int64_t mtime_ns = 0;
  };
  Precheck(const Scanner& s, StoredRows& rows, const std::set<std::string>& structured);
  // The size and time of a file entry that decide whether it changed (a followed
  // link's target's); none when they cannot be read or the check was given up.
  std::optional<Facts> FactsOf(const std::string& abs, const TreeEntry& entry);
  // Marks the row of an unchanged file whose heavy pass is done as met; gives up otherwise.
  void Settle(const std::string& rel, int64_t size, int64_t mtime_ns);

  bool active = false;
  int64_t settled = 0;  // files whose rows were marked
  // With keep_keys, the keys of the rows marked, in the order met (for the scan's
  // records and the plugin step, which read them whole).
  bool keep_keys = false;
  std::vector<std::string> kept;

 private:
  const Scanner& s_;
  StoredRows& rows_;
  const std::set<std::string>& structured_;
  const std::string vol_;
  std::optional<std::vector<VolumeRoot>> roots_;  // resolved at the first link
  std::string key_;  // the last stored path made
  const std::string& storedPath(std::string_view rel);
};

// The plugin step of a scan: whether OnPluginInspectors wants records (asked at most
// once), the kept rows read whole for it or for the scan's own records, and the
// "plugins" reports around the hook's call. One thread uses it.
class PluginPass {
 public:
  explicit PluginPass(const Scanner& s) : s_(s) {}
  // Appends the stored rows under keys, read whole in key order, to records when the
  // scan hands records back or the hook wants them; otherwise only counts them.
  Status AddKept(const Store* store, const std::vector<std::string>& keys, std::vector<Record>& records);
  // With OnPluginInspectors and at least one record (read or counted): the forced
  // "plugins" reports before and after the hook's call with records.
  void Run(const base::Context& ctx, const std::vector<Record>& records, int64_t inspected, int64_t skipped,
           int64_t dir_count, Reporter& rep);

 private:
  bool wanted();

  const Scanner& s_;
  std::optional<bool> wanted_;  // the hook's answer, once asked
  size_t unread_ = 0;           // kept rows counted but not read
};

// What the inspection step hands back to Scan.
struct PipelineResult {
  // Inspected records followed by kept ones, only when the scan collects records
  // (Scanner::KeepRecords or plugin inspectors); otherwise each is dropped once written.
  // For plugin inspectors alone, over a store, every record is the row read back once
  // the writes are done (in path order), so the scan keeps no record per file meanwhile.
  std::vector<Record> records;
  int64_t files = 0;  // records met: inspected ones and kept rows
  int64_t inspected = 0;
  int64_t skipped = 0;
  int64_t errors = 0;
  std::vector<ScanFileError> first_errors;
  // Stored paths of the rows whose files are gone (rows under a folder that could not
  // be listed are kept, not gone).
  std::vector<std::string> gone;
  Status err;
};

// The inspection step: walks again beside the stored rows, inspects new and changed
// files (light then heavy pass), streams records to the writer, runs the plugin
// inspectors, and lists the rows of files not met. Whole stored records are read only
// for files that need them (an unfinished heavy pass) and for collected results.
PipelineResult InspectAll(const base::Context& ctx, Scanner& s, Store* store, const std::set<std::string>& structured,
                          int64_t file_count, int64_t dir_count, Reporter& rep);

}  // namespace zar::files::scan
