// The scanner: brings one volume's rows of the file index up to date with the folder
// tree on disk (count, typed documents, a concurrent light and heavy inspection pass,
// batched writes, removal of vanished rows, the scan's meta row), and inspects single
// files with the same inspector chain. A Scanner is filled by its caller, used for one
// scan or one inspection and dropped; its fields are only read. Scan runs on the
// caller's thread plus threads of its own; InspectOne, CollectDirs and SkipWatch hold
// no locks and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "files/scan/inspectors.h"
#include "files/index/paths.h"
#include "files/index/record.h"

namespace zar::files {

class Store;

// "count", "types", "inspect", "media", "plugins", "write" or "done", in that order.
using ScanPhase = std::string;

// One progress report of a scan (the payload of Scanner::Progress).
struct ScanProgress {
  ScanPhase Phase;
  int64_t Files = 0;
  int64_t Total = 0;
  int64_t Directories = 0;
  int64_t Inspected = 0;
  int64_t Skipped = 0;
  std::string Current;
  int64_t Elapsed = 0;       // nanoseconds since the scan began
  int64_t PhaseElapsed = 0;  // nanoseconds since the current phase began

  bool operator==(const ScanProgress&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("phase", &ScanProgress::Phase), Field("files", &ScanProgress::Files),
                        Field("total", &ScanProgress::Total), Field("directories", &ScanProgress::Directories),
                        Field("inspected", &ScanProgress::Inspected), Field("skipped", &ScanProgress::Skipped),
                        Field("current", &ScanProgress::Current), Field("elapsed", &ScanProgress::Elapsed),
                        Field("phaseElapsed", &ScanProgress::PhaseElapsed));
  }
};

// A file or folder a scan could not read, and why.
struct ScanFileError {
  std::string Rel;    // relative to the volume root, slash form
  std::string Cause;  // the error's text
};

// How many unreadable files and folders a scan describes one by one; beyond that it
// only counts them.
inline constexpr size_t kScanErrorSamples = 10;

// The sums of one scan.
struct ScanTotals {
  int64_t Files = 0;        // records returned
  int64_t Directories = 0;  // folders entered by the counting walk
  int64_t Inspected = 0;    // records produced by inspection in this scan
  int64_t Skipped = 0;      // unchanged files that kept their stored row
  int64_t Removed = 0;      // rows deleted because their files are gone
  int64_t Errors = 0;       // files and folders that could not be read (the scan went on)
  std::vector<ScanFileError> FirstErrors;  // the first kScanErrorSamples of them, in the order met
  int64_t Elapsed = 0;      // nanoseconds
  base::Time ScannedAt;     // the instant the scan began, UTC
};

// What Scan hands back. Err is set on failure; Totals and Records are then zero and
// empty, except when the final delete or meta write failed (then both are filled).
struct ScanResult {
  ScanTotals Totals;
  // Every record of the volume sorted by Path, only with Scanner::KeepRecords.
  std::vector<Record> Records;
  Status Err;
};

// The progress function handed to OnDocs and used inside the scan: (report, forced).
using ScanReportFunc = std::function<void(const ScanProgress&, bool)>;

// The content hash of a file its writer has just hashed while writing it, with the
// description of that file as written. InspectOne takes the hash in place of reading the
// whole file again only while the file is still that object (device and inode) with that
// size and modification time; any difference hashes the file as usual.
struct KnownContent {
  base::FileInfo Info;
  std::string Hash;  // Record.Hash form: 64 lower-case hex digits
};

class Scanner {
 public:
  std::string Root;    // absolute root folder of the volume
  std::string Volume;  // volume id; empty is "home"
  // Every volume id with its root folder. A symbolic link is followed (with
  // followSymlinks on) only when its target lies inside Root or one of these roots.
  std::vector<VolumeRoot> Volumes;
  config::Scan Config;  // followSymlinks, hidden and ignore are read here
  bool LineCounts = false;
  // Whether Scan hands back every record in ScanResult::Records. Off, a scan's memory
  // does not grow with the volume: each record is dropped once written, and only the
  // counts come back.
  bool KeepRecords = false;
  InspectorChain Inspectors;
  // Light workers; 0 or less: processor count clamped to 1..8. A scan never starts more
  // than maxWorkers, nor more than it has files.
  int64_t Workers = 0;
  std::function<void(const ScanProgress&)> Progress;
  std::function<void(const std::set<std::string>&)> OnDirs;
  std::vector<std::string> TypedExts;  // with the dot; empty means ".article" and ".note"
  std::function<Status(const base::Context&, const std::vector<std::string>&, const ScanReportFunc&)> OnDocs;
  std::function<void()> OnCommit;
  // Told once the rows the scan removes as gone are known (after the walk and its
  // inspections, while its last rows may still be being written): a row of a path the
  // walk did not meet that another writer puts in the store from then on stays. Not
  // told when the scan fails before.
  std::function<void()> OnListed;
  std::function<void(const base::Context&, const std::string&)> OnMedia;
  // Handed every record of the scan once its writes are done: over a store, the rows as
  // written, read back then (a scan holds only their paths meanwhile); without one, the
  // records inspected. Either way without their index text.
  std::function<void(const base::Context&, const std::vector<Record>&)> OnPluginInspectors;
  // Whether OnPluginInspectors has an inspector to run at all; asked at most once per
  // scan, after its writes. When it answers false the stored rows are not read for the
  // hook and the hook is not called (its "plugins" reports are still made). Absent: true.
  std::function<bool()> PluginInspectorsWanted;
  std::function<void()> OnForeignZevarizov;
  // Told once per file or folder that could not be read (rel, cause); the scan goes on.
  std::function<void(const std::string&, const Error&)> OnFileError;

  Scanner() = default;
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;
  // Waits for the heavy inspectors' warm-up a scan may have started.
  ~Scanner();

  // Scans the volume into store (may be null: nothing read or written, all inspected).
  ScanResult Scan(const base::Context& ctx, Store* store);
  // Runs the whole chain on one file given relative to Root (either separator); known,
  // when given, vouches for the file's hash as KnownContent says. at, when not empty, is
  // the regular file read in its place: one about to be moved to rel, described as
  // the file at rel.
  Result<Record> InspectOne(std::string_view rel, const KnownContent* known = nullptr,
                            const std::string& at = {}) const;

  // Internal to the package (scanner.cpp and pipeline.cpp).
  std::string volumeID() const;
  int workers() const;
  int mediaWorkers() const;
  // The most light workers any scan starts: four per processor, at least 8.
  static int maxWorkers();
  bool isTyped(std::string_view rel) const;
  // Starts warmup on a thread of its own once per scan; never waits for it.
  void startWarmup(std::function<void()> warmup);

 private:
  std::jthread warmup_;
};

// Folders a scan of root would enter, relative to root; also returned with a walk error.
Result<std::set<std::string>> CollectDirs(const std::string& root, const config::Scan& cfg,
                                          std::set<std::string>* partial = nullptr);
// Whether the watcher and the engine leave rel out (root, ignored, extension sources,
// writer temporaries, compile stages, hidden).
bool SkipWatch(std::string_view rel, const config::Scan& cfg);
// Whether rel is "_zar/extensions" or lies below it.
bool IsExtensionSourcePath(std::string_view rel);

}  // namespace zar::files
