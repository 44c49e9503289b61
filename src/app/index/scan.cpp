// Volume scans through the engine: one scan at a time in the whole engine, the scan
// state and its publication, the scanner configured from the settings with its hooks
// bound to the engine, and the bookkeeping once the walk ends.
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/index/file_index.h"
#include "app/core/core.h"
#include "app/virtual/virtual_volumes.h"
#include "app/errors.h"
#include "app/index/scanning.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "files/scan/scanner.h"
#include "files/index/store.h"
#include "platform/signals.h"
#include "virtualvolume/provider.h"

namespace zar::app {

const base::ContextKey kTypedDocsIndexed{"typed documents indexed"};
const base::ContextKey kRowsListed{"scan rows listed"};

namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

bool isHomeVolume(std::string_view id) { return id.empty() || id == "home"; }

}  // namespace

FileIndex::FileIndex(Core& core, VirtualVolumes& virt) : core_(core), virtual_(virt) {}

FileIndex::~FileIndex() = default;

void FileIndex::addListener(IndexListener& listener) { listeners_.push_back(&listener); }

Status FileIndex::Close(CloseDeadline&, const CloseWait& wait) {
  // A background scan still walking would write into the stores closed after it. The
  // task stays in scan_task_ and is joined under its lock, so a Close that gave up here
  // leaves a later Close waiting for the same scan.
  {
    std::lock_guard lk(scan_task_mu_);
    if (scan_task_.cancel) scan_task_.cancel();
    if (!scan_task_.thread.joinable()) return {};
  }
  return wait("Volume scan", [this] {
    std::lock_guard lk(scan_task_mu_);
    if (scan_task_.thread.joinable()) scan_task_.thread.join();
  });
}

FileIndex::ScanTask::~ScanTask() {
  if (cancel) cancel();
  if (thread.joinable()) thread.join();
}

app::ScanStatus FileIndex::GetScanStatus() const {
  std::lock_guard lk(scan_mu_);
  return scan_state_;
}

bool FileIndex::scanRunning() const {
  std::lock_guard lk(scan_mu_);
  return scan_state_.Scanning;
}

bool FileIndex::beginScan() {
  {
    std::lock_guard lk(scan_mu_);
    if (scan_claimed_) return false;
    scan_claimed_ = true;
    scan_state_ = app::ScanStatus{};
    scan_state_.Scanning = true;
    scan_state_.Phase = "count";
    scan_state_.StartedAt = base::Time::Now();
    scan_version_.fetch_add(1, std::memory_order_release);
  }
  core_.logEvent("info", "scan", {"phase", "start"});
  return true;
}

app::ScanStatus FileIndex::endScan(const Error* err, const std::vector<std::string>& volumes,
                                const files::ScanTotals& totals) {
  base::Time now = base::Time::Now();
  app::ScanStatus final_state;
  {
    std::lock_guard lk(scan_mu_);
    scan_state_.Scanning = false;
    scan_state_.Phase = "done";
    scan_state_.FinishedAt = now;
    scan_state_.Files = totals.Files;
    scan_state_.Total = totals.Files;
    scan_state_.Directories = totals.Directories;
    scan_state_.Inspected = totals.Inspected;
    scan_state_.Skipped = totals.Skipped;
    scan_state_.Current.clear();
    if (totals.Elapsed > 0) scan_state_.ElapsedMs = totals.Elapsed / kNanosPerMilli;
    if (err) scan_state_.Error = err->Message();
    final_state = scan_state_;
    scan_version_.fetch_add(1, std::memory_order_release);
    scan_claimed_ = false;
  }
  std::string files_text = std::to_string(final_state.Files);
  std::string ms_text = std::to_string(final_state.ElapsedMs);
  if (err) {
    core_.logEvent("error", "scan", {"err", final_state.Error, "files", files_text, "ms", ms_text});
  } else {
    core_.logEvent("info", "scan", {"phase", "done", "files", files_text, "ms", ms_text});
  }
  core_.events().emitScanCompleteProjectEvent(err, totals);
  for (IndexListener* l : listeners_) l->scanFinished(ScanEnd{volumes, err, totals});
  return final_state;
}

// Everything of one scan that runs without the engine's locks; the hooks bound to the
// engine are built here.
struct ScanDriver {
  // The root folder and id of a folder volume; mu_ held.
  static Result<std::pair<std::string, std::string>> volumeScanRoot(FileIndex& e, std::string_view id)
      REQUIRES(mainLock) {
    auto virtual_error = [&] { return Fail(Errorf("volume %q is virtual: use expand", id)); };
    for (const auto& v : e.core_.cfgLocked().Volumes) {
      if (v.ID == id && v.Kind == "virtual") return virtual_error();
    }
    auto list = e.core_.listVolumesLocked();
    if (!list) return Fail(list.error());
    for (const auto& v : *list) {
      if (v.ID != id) continue;
      if (v.Kind == "virtual") return virtual_error();
      auto info = base::Stat(v.Path);
      if (!info) {
        if (info.error().Is(base::ErrNotExist)) return Fail(Errorf("volume %q: path %q does not exist", id, v.Path));
        return Fail(Errorf("volume %q: %w", id, info.error()));
      }
      return std::pair{v.Path, v.ID};
    }
    return Fail(Errorf("%w: %q", files::ErrUnknownVolume, id));
  }

  // The home scan replaces the home folders; another volume's scan only adds its own.
  static void mergeDirs(FileIndex& e, const std::string& volume, const std::set<std::string>& found) {
    auto lk = e.core_.lock();
    e.core_.mergeScannedDirsLocked(volume, isHomeVolume(volume), found);
  }

  static void onScanProgress(FileIndex& e, const files::ScanProgress& p) {
    app::ScanStatus snapshot;
    {
      std::lock_guard lk(e.scan_mu_);
      e.scan_state_.Scanning = p.Phase != "done";
      e.scan_state_.Phase = p.Phase;
      e.scan_state_.Files = p.Files;
      e.scan_state_.Total = p.Total;
      e.scan_state_.Directories = p.Directories;
      e.scan_state_.Inspected = p.Inspected;
      e.scan_state_.Skipped = p.Skipped;
      e.scan_state_.Current = p.Current;
      e.scan_state_.ElapsedMs = p.Elapsed / kNanosPerMilli;
      e.scan_state_.PhaseMs = p.PhaseElapsed / kNanosPerMilli;
      snapshot = e.scan_state_;
      e.scan_version_.fetch_add(1, std::memory_order_release);
    }
    e.core_.events().publishScan(snapshot);
  }

  static std::pair<files::ScanTotals, Status> run(FileIndex& e, const base::Context& ctx, const std::string& volume,
                                                  const virtualvolume::Caps* caps) {
    const std::vector<std::string> volumes{volume};
    auto fail = [&](const Error& err, const files::ScanTotals& totals, bool publish_final) {
      app::ScanStatus final_state = e.endScan(&err, volumes, totals);
      if (publish_final) e.core_.events().publishScan(final_state);
      return std::pair{totals, Status(Fail(err))};
    };

    bool is_virtual = false;
    {
      auto lk = e.core_.lock();
      for (const auto& v : e.core_.cfgLocked().Volumes) {
        if (v.ID == volume) {
          is_virtual = v.Kind == "virtual";
          break;
        }
      }
    }
    if (is_virtual) {
      files::ScanTotals totals;
      totals.ScannedAt = base::Time::Now();
      if (caps) {
        auto indexed = e.expandVirtualVolumeRoot(ctx, volume, *caps);
        if (!indexed) return fail(indexed.error(), files::ScanTotals{}, true);
        totals.Files = *indexed;
      }
      e.core_.events().publishScan(e.endScan(nullptr, volumes, totals));
      return {totals, Status{}};
    }

    std::string root;
    std::shared_ptr<files::Store> store;
    std::vector<files::VolumeRoot> roots;
    config::Config cfg;
    std::optional<Error> lookup_error;
    {
      auto lk = e.core_.lock();
      auto found = volumeScanRoot(e, volume);
      if (!found) {
        lookup_error = found.error();
      } else {
        root = found->first;
        auto opened = e.core_.ensureVolumeIndexLocked(volume, true);
        if (!opened) {
          lookup_error = opened.error();
        } else {
          store = std::move(*opened);
          roots = refCheckRootsLocked(e.core_);
          cfg = e.core_.cfgLocked();
        }
      }
    }
    // A scan that fails before its walk publishes no final state itself.
    if (lookup_error) return fail(*lookup_error, files::ScanTotals{}, false);
    if (!store) return fail(Error("index store is not available"), files::ScanTotals{}, false);

    files::Scanner sc;
    configureVolumeScanner(e.listeners_, sc, root, volume, roots, cfg);
    sc.Progress = [&e](const files::ScanProgress& p) { onScanProgress(e, p); };
    sc.OnDirs = [&e, &volume](const std::set<std::string>& found) { mergeDirs(e, volume, found); };
    sc.OnCommit = [&e] { e.invalidateIndexCache(); };
    for (IndexListener* l : e.listeners_) l->prepareWalk(sc, ScanWalk{volume, cfg});
    if (const auto* told = ctx.Value<TypedDocsIndexed>(kTypedDocsIndexed); told && *told && sc.OnDocs) {
      // The indexing may tell as soon as its rows are in place, before it is over.
      auto once = std::make_shared<std::atomic<bool>>(false);
      TypedDocsIndexed tell = [once, told = *told] {
        if (!once->exchange(true)) told();
      };
      sc.OnDocs = [inner = std::move(sc.OnDocs), tell](const base::Context& c, const std::vector<std::string>& docs,
                                                       const files::ScanReportFunc& report) -> Status {
        ZAR_CHECK(inner(base::WithValue(c, kTypedDocsIndexed, tell), docs, report));
        tell();
        return {};
      };
    }
    if (const auto* told = ctx.Value<RowsListed>(kRowsListed); told && *told) sc.OnListed = *told;
    // The scanner may meet the foreign folder on each of its walks; one line per scan.
    std::atomic<bool> foreign_told{false};
    sc.OnForeignZevarizov = [&e, &volume, &foreign_told] {
      if (foreign_told.exchange(true)) return;
      e.core_.logEvent("warn", "scan", {"volume", volume, "msg", "skipping foreign .zevarizov subtree"});
    };

    files::ScanResult result = sc.Scan(ctx, store.get());
    // A scan that wrote nothing never waited for the check of its index: it reports no
    // success over a damaged file, and whatever else it met there fails as the check says.
    if (Status checked = store->Checked(); !checked) return fail(checked.error(), result.Totals, true);
    if (!result.Err) return fail(result.Err.error(), result.Totals, true);
    // Rows of vanished files go after the last written batch: the cache must not keep them.
    if (result.Totals.Removed > 0) e.invalidateIndexCache();
    e.invalidateDerivedCaches();
    e.core_.events().publishScan(e.endScan(nullptr, volumes, result.Totals));
    IndexEvent ev;
    ev.Reason = "scan";
    ev.ScannedAt = result.Totals.ScannedAt;
    ev.Files = result.Totals.Files;
    ev.Directories = result.Totals.Directories;
    e.core_.events().publish(ev);
    return {result.Totals, Status{}};
  }
};

std::pair<files::ScanTotals, Status> FileIndex::runScanVolume(const base::Context& ctx, std::string_view volume,
                                                           const virtualvolume::Caps* caps) {
  return ScanDriver::run(*this, ctx, std::string(volume), caps);
}

std::pair<files::ScanTotals, Status> FileIndex::ScanVolumeWithOptions(const base::Context& ctx, std::string_view volume,
                                                                   const virtualvolume::Caps* caps) {
  if (core_.isClosing()) return {files::ScanTotals{}, Status(Fail(ErrClosing))};
  if (scans_left_out_) return {files::ScanTotals{}, Status(Fail(ErrScanNeedsWholeEngine))};
  if (!beginScan()) return {files::ScanTotals{}, Status(Fail(ErrScanRunning))};
  return runScanVolume(ctx, volume, caps);
}

bool FileIndex::StartScanVolume(const base::Context& ctx, std::string_view volume) {
  // Close has stopped the last background scan already; a new one would outlive the stores.
  if (core_.isClosing() || scans_left_out_ || !beginScan()) return false;
  core_.events().publishScan(GetScanStatus());

  // The previous background scan released its claim already; its thread may still be
  // publishing its last state, so it is joined before the new one replaces it.
  ScanTask previous;
  {
    std::lock_guard lk(scan_task_mu_);
    previous = std::move(scan_task_);
  }
  if (previous.thread.joinable()) previous.thread.join();

  auto child = base::WithCancel(ctx);
  ScanTask task;
  task.cancel = child.cancel;
  try {
    task.thread = platform::SpawnWithoutStopSignals([&] {
      return std::jthread([this, scan_ctx = child.ctx, id = std::string(volume)] {
        auto [totals, st] = runScanVolume(scan_ctx, id, nullptr);
        (void)totals;
        if (st) return;
        bool cancelled =
            scan_ctx.Done() && (st.error().Is(base::ErrCanceled) || st.error().Is(base::ErrDeadlineExceeded));
        // A scan that failed before its walk published no final state of its own.
        if (!cancelled) core_.events().publishScan(GetScanStatus());
      });
    });
  } catch (const std::system_error& e) {
    // The scan was claimed and announced: it ends at once as a failed scan.
    Error err = Errorf("scan: start thread: %s", std::string(e.what()));
    core_.events().publishScan(endScan(&err, {std::string(volume)}, files::ScanTotals{}));
    return true;
  }
  std::lock_guard lk(scan_task_mu_);
  scan_task_ = std::move(task);
  return true;
}

// A virtual volume's root is expanded through the virtual room.
Result<int64_t> FileIndex::expandVirtualVolumeRoot(const base::Context& ctx, std::string_view volume,
                                                const virtualvolume::Caps& caps) {
  auto expanded = virtual_.ExpandVirtualVolume(ctx, volume, "", caps);
  if (!expanded) return Fail(expanded.error());
  return expanded->Indexed;
}

}  // namespace zar::app
