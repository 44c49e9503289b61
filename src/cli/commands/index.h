// Package-private index commands (info, scan, search, files, media, stats, activity)
// and the engine opening every engine command shares. Each handler parses its words
// before it opens the engine and closes the engine on every way out. The handlers run
// on the command's thread; the scan progress display adds one background task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "app/events/events.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timefmt.h"

namespace zar::app {
class Engine;
struct EngineOptions;
}
namespace zar::files {
struct ScanTotals;
}

namespace zar::platform {
class SignalWatcher;
}

namespace zar::cli {

struct Invocation;

// The exit code of work ended by SIGINT or SIGTERM, as shells report a process the
// signal ended.
inline constexpr int kExitInterrupted = 130;

// Opens the engine of the project found from the working directory and root; a
// failure is printed as "zar: %v" on err and returned (the caller then returns 1).
// reading: the command only reads, so the index opens read-only until something
// writes it, and a project this user may not write can still be read.
// reads_pages_once (with reading): the command reads most index pages once
// (EngineOptions::ReadsPagesOnce).
Result<std::shared_ptr<app::Engine>> openEngine(std::ostream& err, const std::string& root, bool reading = false,
                                                bool reads_pages_once = false);
// openEngine with the engine's options given whole.
Result<std::shared_ptr<app::Engine>> openEngine(std::ostream& err, const std::string& root,
                                                const app::EngineOptions& opts);

int cmdInfo(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdActivity(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdStats(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdFiles(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdMedia(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdSearch(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
// Scans the home volume with progress on err and the summary on out; words are ignored.
int cmdScan(std::ostream& out, std::ostream& err, const std::string& root);
// Prints the end of a finished scan: a "skipped" line on err for each file it could not
// read, then the summary on out; 1 when something was skipped, else 0.
int writeScanTotals(std::ostream& out, std::ostream& err, const files::ScanTotals& totals);
// The dispatch entries of the index commands; scan is not given its words.
int runInfo(const Invocation& inv);
int runActivity(const Invocation& inv);
int runStats(const Invocation& inv);
int runFiles(const Invocation& inv);
int runMedia(const Invocation& inv);
int runSearch(const Invocation& inv);
int runScan(const Invocation& inv);

// A context that SIGINT and SIGTERM cancel while watcher lives, rather than end the
// process. Made on the main thread before the engine and any other thread, which then
// keep the two signals blocked; without a watcher (it could not start) the signals end
// the process as usual.
struct SignalCancel {
  base::CancelableContext run;
  std::unique_ptr<platform::SignalWatcher> watcher;
};
SignalCancel cancelOnSignals();

// Test seam: called with every engine openEngine opens, before the command uses it
// (unset: nothing is called).
using EngineOpenedFunc = std::function<void(const std::shared_ptr<app::Engine>& engine)>;
void setEngineOpened(EngineOpenedFunc opened);

// Which progress lines reach a writer that is not a terminal: every phase's last line
// (its outcome, printed by the display when the next phase begins or the run ends), and
// while a phase runs at most one line every 2 seconds from its start, so a log shows
// counts that were reached, never the first moment of a phase.
class ProgressThrottle {
 public:
  static constexpr base::Duration kEvery = std::chrono::seconds(2);
  // True when a line of phase at now is due while the phase runs; records it as printed
  // when it is. The first line of a phase only starts its clock.
  bool Due(std::string_view phase, base::Time now);

 private:
  std::optional<std::string> phase_;
  base::Time last_;
};

// The running progress display of a scan; Stop ends it.
class ScanProgressDisplay {
 public:
  virtual ~ScanProgressDisplay() = default;
  // Unsubscribes, waits until every queued event is printed, and on a terminal clears
  // the progress line. Idempotent.
  virtual void Stop() = 0;
};

// Subscribes to the engine's scan events and prints them on w until Stop.
std::unique_ptr<ScanProgressDisplay> watchScanProgress(app::Engine& engine, std::ostream& w);

// The scan display for work that reports its own progress (cp, rm --purge): each Show
// is printed as a scan event would be, by the display's own thread, so a slow terminal
// never holds the work up (a status the display is still behind on is dropped).
class ProgressFeed {
 public:
  explicit ProgressFeed(std::ostream& w);
  ~ProgressFeed();
  ProgressFeed(const ProgressFeed&) = delete;
  ProgressFeed& operator=(const ProgressFeed&) = delete;
  // Queues one line: phase as scanLine knows it, done of total (total 0: unknown).
  void Show(std::string_view phase, int64_t done, int64_t total, std::string_view current);
  // Waits until the queued lines are printed and clears the line on a terminal.
  void Stop();

 private:
  std::shared_ptr<base::BoundedQueue<app::ScanStatus>> queue_;  // the display's queue
  std::unique_ptr<ScanProgressDisplay> display_;
  std::chrono::steady_clock::time_point started_;
  // When the last status was queued: a copy reports after every chunk, far more often
  // than a line can be read.
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace zar::cli
