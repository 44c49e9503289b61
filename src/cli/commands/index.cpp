#include "cli/commands/index.h"

#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/engine.h"
#include "app/errors.h"
#include "app/activity/project_activity.h"
#include "app/events/hub.h"
#include "app/index/file_index.h"
#include "app/reads/project_reads.h"
#include "app/search/project_search.h"
#include "app/stats/project_stats.h"
#include "app/vectors/project_vectors.h"
#include "base/context.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "cli/commands/engine_scope.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/format.h"
#include "cli/output.h"
#include "extensions/bundled.h"
#include "files/query/media_library.h"
#include "files/scan/scanner.h"
#include "platform/signals.h"
#include "project/project.h"
#include "stats/stats.h"
#include "vectors/markers.h"

namespace zar::cli {

namespace {

constexpr std::string_view kSearchUsage = "zar: usage: zar search QUERY [--json] [--meaning|--both]\n";

std::mutex& hookMu() {
  static std::mutex mu;
  return mu;
}
EngineOpenedFunc& openedHook() {
  static EngineOpenedFunc f;
  return f;
}

// The summary fields writeScan prints, read from the scan's totals.
struct ScanSummary {
  int64_t Files = 0;
  int64_t Directories = 0;
  int64_t Inspected = 0;
  int64_t Unchanged = 0;
  int64_t Removed = 0;
  int64_t Unreadable = 0;
  base::Duration Duration{0};
};


// The shared ending of the commands that take only --json: parse, open, run one
// engine operation, write the result. opts: how the engine opens (always for reading).
// may_scan: the operation scans a project never scanned to the end first, and shows
// that scan's progress as `scan` does.
template <class Op, class Text>
int jsonOrText(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args,
               Op op, Text text, app::EngineOptions opts = {}, bool may_scan = false) {
  auto json = flagJSON(args);
  if (!json) return failWith(err, json.error(), 2);
  opts.ForReading = true;
  auto opened = openEngine(err, root, opts);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  std::unique_ptr<ScanProgressDisplay> display;
  if (may_scan) display = watchScanProgress(*eng, err);
  auto result = op(*eng);
  if (display) display->Stop();
  if (!result) return failWith(err, result.error(), 1);
  if (*json) return writeJSON(out, err, *result);
  text(out, *result);
  return 0;
}

class ProgressTask final : public ScanProgressDisplay {
 public:
  ProgressTask(app::Subscription<app::ScanStatus> sub, std::ostream& w)
      : sub_(std::move(sub)), w_(w), terminal_(isTerminal(w)) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: the scan runs without progress lines (the engine never
      // waits for the full queue).
    }
  }
  ~ProgressTask() override { Stop(); }

  void Stop() override {
    if (stopped_) return;
    stopped_ = true;
    if (sub_.Cancel) sub_.Cancel();
    // The queue is closed by the cancel; closing it here too keeps the drain finite
    // should a hub ever only forget the queue.
    if (sub_.Events) sub_.Events->Close();
    if (thread_.joinable()) thread_.join();
    if (terminal_ && printed_) {
      w_ << "\r\033[K";
      w_.flush();
    }
  }

 private:
  void loop() {
    if (!sub_.Events) return;
    base::Context ctx = base::Context::Background();
    ProgressThrottle throttle;
    // Off a terminal: the latest line not printed yet, printed as its phase's outcome.
    std::optional<app::ScanStatus> held;
    auto flush = [&] {
      if (!held) return;
      w_ << scanLine(*held) << "\n";
      w_.flush();
      held.reset();
    };
    while (auto ev = sub_.Events->Receive(ctx)) {
      if (!ev->Scanning) continue;
      printed_ = true;
      if (terminal_) {
        w_ << "\r\33[K" << scanLine(*ev);
        w_.flush();
        continue;
      }
      if (held && held->Phase != ev->Phase) flush();
      held = std::move(*ev);
      if (throttle.Due(held->Phase, base::Time::Now())) flush();
    }
    flush();
  }

  app::Subscription<app::ScanStatus> sub_;
  std::ostream& w_;
  const bool terminal_;
  bool stopped_ = false;
  // Set by the display's thread, read by Stop after the join: a run that never scanned
  // leaves the terminal as it was.
  bool printed_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<app::Engine>> openEngine(std::ostream& err, const std::string& root, bool reading,
                                                bool reads_pages_once) {
  return openEngine(err, root, app::EngineOptions{.ForReading = reading, .ReadsPagesOnce = reads_pages_once});
}

Result<std::shared_ptr<app::Engine>> openEngine(std::ostream& err, const std::string& root,
                                                const app::EngineOptions& opts) {
  auto wd = base::Abs(".");
  if (!wd) {
    err << "zar: " << wd.error().Message() << "\n";
    return Fail(wd.error());
  }
  auto found = project::Discover(*wd, root);
  if (!found) {
    err << "zar: " << found.error().Message() << "\n";
    return Fail(found.error());
  }
  // The included extensions are loaded before the first project of the process opens;
  // every engine takes this same catalog. One for the project information or a word
  // search alone loads it itself, and only when it opens whole.
  if (!opts.InfoOnly && !opts.WordSearchOnly) (void)extensions::IncludedCatalog();
  auto eng = app::Engine::Open(*found, opts);
  if (!eng) {
    err << "zar: " << eng.error().Message() << "\n";
    return Fail(eng.error());
  }
  EngineOpenedFunc opened;
  {
    std::lock_guard lock(hookMu());
    opened = openedHook();
  }
  if (opened) opened(*eng);
  return std::move(*eng);
}

namespace {

std::string modelLine(const app::ModelStatus& st) {
  std::string line = "Downloading model " + st.Name + ": " + humanBytes(st.Bytes);
  if (st.Total > 0) {
    line += " of " + humanBytes(st.Total) + " (" + std::to_string(st.Bytes * 100 / st.Total) + "%)";
  }
  return line;
}

// A model download this command started (the vectors plugin's model-add) is what the
// user asked for: the close waits for it in any case, so the wait shows the bytes and
// ends by saying how it went, or the command would sit silent for minutes.
void showModelDownload(app::Engine& engine, std::ostream& err) {
  app::Subscription<app::ModelStatus> sub = engine.Events().SubscribeModels();
  // Read after subscribing, so an end published in between is not missed.
  app::ModelStatus st = engine.Vectors().ModelStatus();
  const bool terminal = isTerminal(err);
  ProgressThrottle throttle;
  bool printed = false;
  while (st.Downloading && sub.Events) {
    // A full queue drops updates, so the status itself is read again when none comes.
    base::CancelableContext wait = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(250));
    std::optional<app::ModelStatus> ev = sub.Events->Receive(wait.ctx);
    wait.cancel();
    st = ev ? std::move(*ev) : engine.Vectors().ModelStatus();
    if (!st.Downloading) break;
    if (terminal) {
      err << "\r\33[K" << modelLine(st);
      err.flush();
      printed = true;
    } else if (throttle.Due("model", base::Time::Now())) {
      err << modelLine(st) << "\n";
    }
  }
  if (sub.Cancel) sub.Cancel();
  if (printed) err << "\r\33[K";
  if (st.Name.empty()) return;
  if (!st.Error.empty()) {
    err << "zar: model " << st.Name << " was not installed: " << st.Error << "\n";
  } else if (st.Bytes > 0 || printed) {
    err << modelLine(st) << "\nzar: model " << st.Name << " installed\n";
  }
}

}  // namespace

void closeCommandEngine(app::Engine& engine, std::ostream* err) {
  // A build started by this command (through a plugin, say) is stopped by the close and
  // keeps its building marker, so the next server start resumes it: the user is told,
  // or the index would seem built. The status is read after the close, because a build
  // queued by the command may only begin while the close is under way.
  if (err && engine.Vectors().ModelStatus().Downloading) showModelDownload(engine, *err);
  (void)engine.Close();
  if (!err) return;
  const app::VectorStatus last = engine.Vectors().VectorStatus();
  if (!last.ID.empty() && last.Error.empty() && vectors::BuildingID(engine.Root) == last.ID) {
    *err << "zar: vector index " << base::Quote(last.ID)
         << " was still building when the command ended; its build resumes at the next zar serve\n";
  }
}

void setEngineOpened(EngineOpenedFunc opened) {
  std::lock_guard lock(hookMu());
  openedHook() = std::move(opened);
}

bool ProgressThrottle::Due(std::string_view phase, base::Time now) {
  if (!phase_ || *phase_ != phase) {
    phase_ = std::string(phase);
    last_ = now;
    return false;
  }
  if (now.Sub(last_) < kEvery) return false;
  last_ = now;
  return true;
}

std::unique_ptr<ScanProgressDisplay> watchScanProgress(app::Engine& engine, std::ostream& w) {
  return std::make_unique<ProgressTask>(engine.Events().SubscribeScan(), w);
}

ProgressFeed::ProgressFeed(std::ostream& w) : started_(std::chrono::steady_clock::now()) {
  // As many slots as a scan subscription.
  queue_ = std::make_shared<base::BoundedQueue<app::ScanStatus>>(8);
  display_ = std::make_unique<ProgressTask>(
      app::Subscription<app::ScanStatus>{queue_, [queue = queue_] { queue->Close(); }}, w);
}

ProgressFeed::~ProgressFeed() { Stop(); }

void ProgressFeed::Show(std::string_view phase, int64_t done, int64_t total, std::string_view current) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(100) && done != total) return;
  last_ = now;
  app::ScanStatus st;
  st.Scanning = true;
  st.Phase = std::string(phase);
  st.Files = done;
  st.Total = total;
  st.Current = std::string(current);
  st.PhaseMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
  (void)queue_->TrySend(std::move(st));
}

void ProgressFeed::Stop() {
  if (display_) display_->Stop();
}

int cmdInfo(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  return jsonOrText(
      out, err, root, args, [](app::Engine& e) { return e.Reads().Info(); },
      [](std::ostream& w, const app::Info& info) { writeInfo(w, info); }, app::EngineOptions{.InfoOnly = true});
}

int cmdActivity(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  return jsonOrText(
      out, err, root, args, [](app::Engine& e) { return e.Activity().Activity(base::Context::Background()); },
      [](std::ostream& w, const app::Activity& a) { writeActivity(w, a); }, app::EngineOptions{.ReadsPagesOnce = true},
      true);
}

int cmdFiles(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  return jsonOrText(
      out, err, root, args,
      [](app::Engine& e) -> Result<std::vector<files::Record>> {
        auto all = e.Index().allIndexedRecords(base::Context::Background());
        if (!all) return Fail(all.error());
        return std::move(all->first);
      },
      [](std::ostream& w, const std::vector<files::Record>& records) { writeFiles(w, records); },
      app::EngineOptions{.ReadsPagesOnce = true}, true);
}

int cmdStats(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  std::string project_root;
  return jsonOrText(
      out, err, root, args,
      [&project_root](app::Engine& e) {
        project_root = e.Root;
        // A cached result may answer while a scan runs.
        return e.Stats().stats(base::Context::Background(), {}, true);
      },
      [&project_root](std::ostream& w, const stats::Statistics& s) { writeStats(w, project_root, s); }, {}, true);
}

int cmdMedia(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool json = false;
  files::MediaOpts opts;
  // Positional words are refused as unknown flags too.
  if (auto read = Flags().Switch("--json", json).Value("--kind", opts.Kind).Value("--ext", opts.Ext).Read(args); !read) {
    return failWith(err, read.error(), 2);
  }
  auto opened = openEngine(err, root, true);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  auto display = watchScanProgress(*eng, err);
  auto media = eng->Reads().Media(base::Context::Background(), opts);
  display->Stop();
  if (!media) return failWith(err, media.error(), 1);
  if (json) {
    media->Files.clear();
    return writeJSON(out, err, *media);
  }
  writeMedia(out, *media);
  return 0;
}

int cmdSearch(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool json = false;
  std::string mode = "words";
  std::vector<std::string> words;
  auto read = Flags()
                  .Switch("--json", json)
                  .Switch("--meaning", [&] { mode = "meaning"; })
                  .Switch("--both", [&] { mode = "both"; })
                  .Words(words)
                  .StopAtDashes()
                  .Read(args);
  if (!read) return failWith(err, read.error(), 2);
  // After "--" every word is a query word, also one that begins with "-".
  words.insert(words.end(), read->begin(), read->end());
  std::string query(base::TrimUnicodeSpace(base::JoinStrings(words, " ")));
  if (query.empty()) {
    err << kSearchUsage;
    return 2;
  }
  base::Context ctx = base::Context::Background();
  // The page and the number of matching files come from one search, so the stores are
  // looked up and the meaning part is asked once.
  files::BrowseOpts opts;
  opts.Count = true;
  auto finish = [&](const Result<files::Listing>& listing) {
    if (!listing) return failWith(err, listing.error(), 1);
    if (json) return writeJSON(out, err, *listing);
    writeSearch(out, *listing);
    return 0;
  };
  // A page reads each doclist, row and body it needs once.
  app::EngineOptions whole{.ForReading = true, .ReadsPagesOnce = true};
  if (mode == "words") {
    // A word search reads the index alone. An engine that could leave out the other
    // parts starts no scan, so it needs no progress display; the search that would
    // start the first scan is asked again of a whole engine.
    app::EngineOptions words = whole;
    words.WordSearchOnly = true;
    auto opened = openEngine(err, root, words);
    if (!opened) return 1;
    EngineScope eng(std::move(*opened), err);
    if (eng->PartsLeftOut()) {
      auto listing = eng->Search().SearchModeOpts(ctx, query, mode, "", {}, opts);
      if (listing || !listing.error().Is(app::ErrScanNeedsWholeEngine)) return finish(listing);
    } else {
      auto display = watchScanProgress(*eng, err);
      auto listing = eng->Search().SearchModeOpts(ctx, query, mode, "", {}, opts);
      display->Stop();
      return finish(listing);
    }
  }
  auto opened = openEngine(err, root, whole);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  if (mode != "words" && !eng->Search().VectorPluginActive()) {
    err << "zar: Razaze Vudodezu is not enabled\n";
    return 2;
  }
  auto display = watchScanProgress(*eng, err);
  auto listing = eng->Search().SearchModeOpts(ctx, query, mode, "", {}, opts);
  display->Stop();
  return finish(listing);
}

SignalCancel cancelOnSignals() {
  SignalCancel s{base::WithCancel(base::Context::Background()), nullptr};
  if (auto started = platform::SignalWatcher::Start([cancel = s.run.cancel](int, int) { cancel(); })) {
    s.watcher = std::move(*started);
  }
  return s;
}

int cmdScan(std::ostream& out, std::ostream& err, const std::string& root) {
  // Ctrl-C and SIGTERM cancel the scan rather than end the process, so the batch being
  // written is committed or rolled back and everything stored before stays. The
  // watcher starts before the engine and the progress display: only threads made
  // after it keep the two signals blocked. Without it the signals end the process.
  SignalCancel signals = cancelOnSignals();
  const base::CancelableContext& run = signals.run;
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  // Media work of the scan runs in worker children, started when the scan sends its
  // first job; the pool stops with the engine.
  eng->StartWorkersOnFirstJob();
  auto display = watchScanProgress(*eng, err);
  auto [totals, status] = eng->Index().ScanVolumeWithOptions(run.ctx, "home");
  display->Stop();
  if (!status) {
    if (run.ctx.Done()) {
      err << "zar: scan interrupted\n";
      return kExitInterrupted;
    }
    return failWith(err, status.error(), 1);
  }
  return writeScanTotals(out, err, totals);
}

int writeScanTotals(std::ostream& out, std::ostream& err, const files::ScanTotals& totals) {
  // What could not be read keeps its stored rows; the scan says so and fails.
  for (const files::ScanFileError& e : totals.FirstErrors) err << "zar: skipped " << e.Rel << ": " << e.Cause << "\n";
  const int64_t unlisted = totals.Errors - static_cast<int64_t>(totals.FirstErrors.size());
  if (unlisted > 0) err << "zar: skipped " << unlisted << " more\n";
  ScanSummary s;
  s.Files = totals.Files;
  s.Directories = totals.Directories;
  s.Inspected = totals.Inspected;
  s.Unchanged = totals.Skipped;
  s.Removed = totals.Removed;
  s.Unreadable = totals.Errors;
  s.Duration = base::Duration(totals.Elapsed);
  writeScan(out, s);
  return totals.Errors > 0 ? 1 : 0;
}

int runInfo(const Invocation& inv) { return cmdInfo(inv.out, inv.err, inv.root, inv.args); }
int runActivity(const Invocation& inv) { return cmdActivity(inv.out, inv.err, inv.root, inv.args); }
int runStats(const Invocation& inv) { return cmdStats(inv.out, inv.err, inv.root, inv.args); }
int runFiles(const Invocation& inv) { return cmdFiles(inv.out, inv.err, inv.root, inv.args); }
int runMedia(const Invocation& inv) { return cmdMedia(inv.out, inv.err, inv.root, inv.args); }
int runSearch(const Invocation& inv) { return cmdSearch(inv.out, inv.err, inv.root, inv.args); }
int runScan(const Invocation& inv) { return cmdScan(inv.out, inv.err, inv.root); }

}  // namespace zar::cli
