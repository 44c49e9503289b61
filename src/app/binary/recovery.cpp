// Recovery of interrupted commits, the quarantine of journals that cannot be settled,
// the cleanup of abandoned stages and the periodic task that runs both.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "app/binary/binary_transactions.h"
#include "app/core/core.h"
#include "app/core/fingerprint.h"
#include "app/index/file_index.h"
#include "app/volumes.h"
#include "applog/log.h"
#include "base/fsutil.h"
#include "base/json_record.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/paths.h"
#include "platform/signals.h"
#include "project/project.h"
#include "trash/store.h"

namespace zar::app {

namespace {

// Journals are a few hundred bytes; anything near this is not one of ours.
constexpr size_t kJournalReadLimit = size_t{1} << 20;
constexpr auto kCleanupPeriod = std::chrono::seconds(60);
constexpr std::string_view kQuarantineFolder = "binary-quarantine";

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string stageFolderOf(const std::string& root) { return base::Join(root, ".zevarizov", kBinaryStageFolder); }
std::string quarantineFolderOf(const std::string& root) { return base::Join(root, ".zevarizov", kQuarantineFolder); }

Status removeRecoveryFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", path, errno));
  return {};
}

// The stage as it is: absent (nullopt), or its description.
Result<std::optional<base::FileInfo>> describeStage(const std::string& stage) {
  auto info = base::Lstat(stage);
  if (info) return std::optional<base::FileInfo>(*info);
  if (info.error().Is(base::ErrNotExist)) return std::optional<base::FileInfo>();
  return Fail(info.error());
}

bool isHexDigits(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The volume id a journal path names ("" when it does not parse).
std::string volumeOf(std::string_view zar_path) {
  auto p = files::ParseZarPath(zar_path);
  if (!p) return {};
  return p->Volume.empty() ? "home" : p->Volume;
}

// The name a quarantined journal's folder takes: its id, or the name's middle.
std::string quarantineName(std::string_view journal_name) {
  std::string id = binaryJournalID(journal_name);
  if (!id.empty()) return id;
  std::string_view mid = journal_name.substr(7, journal_name.size() - 12);
  return mid.empty() ? std::string("unnamed") : std::string(mid);
}

}  // namespace

Result<std::vector<BinaryTransactions::binaryRoot>> BinaryTransactions::binaryVolumeRoots() {
  std::vector<config::Volume> volumes;
  std::string project_root;
  {
    auto lk = core_.lock();
    volumes = core_.cfgLocked().Volumes;
    project_root = core_.Root;
  }
  std::vector<binaryRoot> out;
  std::string home = ZAR_TRY(resolveVolumeRoot(project_root));
  out.push_back(binaryRoot{home, {"home"}});
  for (const auto& v : volumes) {
    if (v.Kind == "virtual" || v.ReadOnly || base::TrimSpace(v.Path).empty()) continue;
    auto root = resolveVolumeRoot(v.Path);
    if (!root) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const binaryRoot& r) { return r.root == *root; });
    if (it != out.end()) {
      it->volumes.push_back(v.ID);
    } else {
      out.push_back(binaryRoot{*root, {v.ID}});
    }
  }
  return out;
}

Result<binaryCommitJournal> BinaryTransactions::readBinaryJournal(const binaryRoot& root,
                                                                  const std::string& journal_path) {
  auto info = base::Lstat(journal_path);
  if (!info) return Fail(info.error());
  if (!info->IsRegular()) return Fail(Errorf("binary recovery journal is not a regular file: %s", journal_path));
  std::string text = ZAR_TRY(base::ReadFileLimited(journal_path, kJournalReadLimit));
  binaryCommitJournal j;
  if (auto st = json::Decode(text, j); !st)
    return Fail(Errorf("read binary recovery journal %s: %w", journal_path, st.error()));
  if (!validBinaryVersion(j.NewVersion))
    return Fail(Errorf("binary recovery journal has invalid identifiers: %s", journal_path));
  if (!binaryPathWithinRoot(root.root, j.Target) || !binaryPathWithinRoot(root.root, j.Stage))
    return Fail(Errorf("binary recovery journal escapes volume root: %s", journal_path));
  if (base::Clean(base::Dir(j.Stage)) != base::Clean(stageFolderOf(root.root)))
    return Fail(Errorf("binary recovery stage is outside private transaction directory: %s", journal_path));
  return j;
}

Status BinaryTransactions::settleBinaryJournal(const binaryRoot& root, const std::string& journal_path,
                                               const binaryCommitJournal& j, const std::string& stage,
                                               bool check_lease, bool at_open) {
  const bool live = check_lease && binaryLeaseFresh(j.Stage, nowNs());
  if (live && !at_open) return {};
  bool create = j.Operation == "create";
  // A live journal's faults are its transaction's to meet: it is only looked at, never
  // refused.
  auto refuse = [live](Error e) -> Status {
    if (live) return {};
    return Fail(std::move(e));
  };
  if (create) {
    if (!j.ExpectedVersion.empty() || !j.Previous.ID.empty() || base::TrimSpace(j.ZarPath).empty())
      return refuse(Errorf("binary create journal has invalid fields: %s", journal_path));
  } else if (j.Operation != "replace" || !validBinaryVersion(j.ExpectedVersion) || !isHexDigits(j.Previous.ID, 16) ||
             j.ZarPath.empty() || j.Previous.Original != j.ZarPath) {
    return refuse(Errorf("binary replacement journal has invalid fields: %s", journal_path));
  }
  // A journal may only act on the volume whose stage folder holds it: a path of another
  // volume would re-index or restore rows that this root's files say nothing about.
  auto ours = [&](std::string_view zar_path) {
    std::string vol = volumeOf(zar_path);
    return std::find(root.volumes.begin(), root.volumes.end(), vol) != root.volumes.end();
  };
  if (!ours(j.ZarPath) || (!create && !ours(j.Previous.Original)))
    return refuse(Errorf("binary recovery journal names a volume outside its root: %s", journal_path));
  if (live) {
    // A lease outlives its process by up to 180 s, so a project opened again at once
    // after a kill meets the dead commit as a live one. Its journal waits, but an index
    // that still describes the replaced bytes would answer for them meanwhile (and at
    // every open in that time): once the target holds the new bytes, the index learns
    // them from the disk, which a live commit's own update repeats harmlessly.
    auto stage_info = describeStage(stage);
    if (!stage_info || *stage_info) return {};
    auto target = fingerprintPath(base::Context::Background(), j.Target);
    if (!target || *target != j.NewVersion) return {};
    // The journal is not this open's to quarantine: a failure is recorded and the
    // journal met again.
    if (Status st = reindexCommittedTarget(j); !st) logBinaryError("binary-journal-reindex-failed", journal_path, st.error());
    return {};
  }
  if (create) return recoverBinaryCreate(journal_path, j, stage);
  return recoverBinaryReplace(journal_path, j, stage);
}

Status BinaryTransactions::reindexCommittedTarget(const binaryCommitJournal& j) {
  auto applied = index_.Apply(base::Context::Background(), {j.ZarPath});
  if (!applied) return Fail(Errorf("reindex recovered binary transaction %s: %w", j.ZarPath, applied.error()));
  return {};
}

Status BinaryTransactions::recoverBinaryCreate(const std::string& journal_path, const binaryCommitJournal& j,
                                               const std::string& stage) {
  auto st_info = ZAR_TRY(describeStage(stage));
  auto target = fingerprintPath(base::Context::Background(), j.Target);
  auto reindex = [&]() -> Status {
    auto applied = index_.Apply(base::Context::Background(), {j.ZarPath});
    if (!applied) return Fail(Errorf("reindex recovered binary creation %s: %w", j.ZarPath, applied.error()));
    return {};
  };
  bool landed = target && *target == j.NewVersion;
  if (st_info) {
    if (!st_info->IsRegular()) return Fail(Errorf("binary create recovery stage is not a regular file: %s", stage));
    ZAR_CHECK(removeRecoveryFile(stage));
    if (landed) ZAR_CHECK(reindex());
    return removeRecoveryFile(journal_path);
  }
  if (landed) {
    ZAR_CHECK(reindex());
    return removeRecoveryFile(journal_path);
  }
  if (!target && target.error().Is(base::ErrNotExist)) return removeRecoveryFile(journal_path);
  return Fail(Errorf("binary create recovery target has an unexpected version: %s", j.Target));
}

Status BinaryTransactions::recoverBinaryReplace(const std::string& journal_path, const binaryCommitJournal& j,
                                                const std::string& stage) {
  // A connection of its own: the engine's trash store may not be open, and the
  // database's locking orders the two.
  auto opened = trash::Store::Open(trash::StorePath(core_.Root));
  if (!opened) return Fail(opened.error());
  std::shared_ptr<trash::Store> store = *opened;
  struct CloseAtEnd {
    std::shared_ptr<trash::Store>& s;
    ~CloseAtEnd() {
      if (s) (void)s->Close();
    }
  } close_at_end{store};
  auto closeStore = [&]() -> Status {
    Status st = store->Close();
    store.reset();
    return st;
  };

  auto st_info = ZAR_TRY(describeStage(stage));
  if (st_info) {
    if (!st_info->IsRegular()) return Fail(Errorf("binary recovery stage is not a regular file: %s", stage));
    ZAR_CHECK(removeBinaryPrevious(*store, core_.Root, j.Previous.ID));
    ZAR_CHECK(removeRecoveryFile(stage));
    ZAR_CHECK(closeStore());
    // Undone, the target keeps its old bytes; the index is made to say so from the disk
    // whatever the dead transaction left in it.
    ZAR_CHECK(reindexCommittedTarget(j));
    return removeRecoveryFile(journal_path);
  }
  auto target = fingerprintPath(base::Context::Background(), j.Target);
  if (!target) return Fail(Errorf("cannot reconcile committed binary transaction %s: %w", journal_path, target.error()));
  if (*target == j.ExpectedVersion) {
    ZAR_CHECK(removeBinaryPrevious(*store, core_.Root, j.Previous.ID));
    ZAR_CHECK(closeStore());
    ZAR_CHECK(reindexCommittedTarget(j));
    return removeRecoveryFile(journal_path);
  }
  if (*target != j.NewVersion) return Fail(Errorf("binary recovery target has an unexpected version: %s", j.Target));
  if (auto payload = base::Lstat(trash::PayloadPath(core_.Root, j.Previous.ID)); !payload)
    return Fail(Errorf("binary recovery is missing previous-version bytes %s: %w", j.Previous.ID, payload.error()));
  auto row = store->Get(j.Previous.ID);
  if (!row) {
    if (!row.error().Is(trash::ErrNotFound)) return Fail(row.error());
    ZAR_CHECK(store->Insert(j.Previous));
  }
  ZAR_CHECK(closeStore());
  if (auto applied = index_.Apply(base::Context::Background(), {j.Previous.Original}); !applied)
    return Fail(Errorf("reindex recovered binary transaction %s: %w", j.Previous.Original, applied.error()));
  return removeRecoveryFile(journal_path);
}

Status BinaryTransactions::recoverBinaryTransactions(const binaryRoot& root) {
  return recoverBinaryTransactionsAt(root, false);
}

Status BinaryTransactions::recoverBinaryTransactionsAt(const binaryRoot& root, bool quarantine) {
  std::string dir = stageFolderOf(root.root);
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (entries.error().Is(base::ErrNotExist)) return {};
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (e.IsDir() || !isBinaryJournalName(e.name)) continue;
    std::string path = base::Join(dir, e.name);
    auto settled = [&]() -> Status {
      binaryCommitJournal j = ZAR_TRY(readBinaryJournal(root, path));
      return settleBinaryJournal(root, path, j, j.Stage, true, quarantine);
    }();
    if (settled) continue;
    if (!quarantine) return settled;
    ZAR_CHECK(quarantineBinaryJournal(root, path, settled.error()));
  }
  return {};
}

Status BinaryTransactions::quarantineBinaryJournal(const binaryRoot& root, const std::string& journal_path,
                                                   const Error& why) {
  std::string name = base::Base(journal_path);
  std::string qdir = base::Join(quarantineFolderOf(root.root), quarantineName(name));
  ZAR_CHECK(base::MkdirAll(quarantineFolderOf(root.root), 0700));
  ZAR_CHECK(base::MkdirAll(qdir, 0700));
  // The stage goes along only when it is one of this root's stage files and nobody is
  // working on it; a journal naming anything else moves alone.
  binaryCommitJournal j;
  if (auto text = base::ReadFileLimited(journal_path, kJournalReadLimit); text && json::Decode(*text, j)) {
    std::string stage_name = base::Base(j.Stage);
    bool ours = !j.Stage.empty() && base::Clean(base::Dir(j.Stage)) == base::Clean(stageFolderOf(root.root)) &&
                stage_name.starts_with("upload-") && stage_name.ends_with(".stage");
    if (ours && !binaryLeaseFresh(j.Stage, nowNs())) {
      auto info = base::Lstat(j.Stage);
      if (info && info->IsRegular()) {
        std::string to = base::Join(qdir, stage_name);
        if (::rename(j.Stage.c_str(), to.c_str()) != 0) return Fail(base::OsErr("rename", j.Stage, errno));
      }
    }
  }
  std::string to = base::Join(qdir, name);
  if (::rename(journal_path.c_str(), to.c_str()) != 0) return Fail(base::OsErr("rename", journal_path, errno));
  logBinaryError("binary-journal-quarantined", to, why);
  return {};
}

Status BinaryTransactions::retryQuarantinedJournals(const binaryRoot& root) {
  std::string qroot = quarantineFolderOf(root.root);
  auto folders = base::ReadDir(qroot);
  if (!folders) {
    if (folders.error().Is(base::ErrNotExist)) return {};
    return Fail(folders.error());
  }
  for (const auto& f : *folders) {
    if (!f.IsDir()) continue;
    std::string qdir = base::Join(qroot, f.name);
    auto inside = base::ReadDir(qdir);
    if (!inside) return Fail(inside.error());
    auto journal = std::find_if(inside->begin(), inside->end(),
                                [](const base::DirEntry& e) { return !e.IsDir() && isBinaryJournalName(e.name); });
    if (journal == inside->end()) continue;
    std::string path = base::Join(qdir, journal->name);
    auto settled = [&]() -> Status {
      binaryCommitJournal j = ZAR_TRY(readBinaryJournal(root, path));
      return settleBinaryJournal(root, path, j, base::Join(qdir, base::Base(j.Stage)), false);
    }();
    if (!settled) {
      logBinaryError("binary-journal-still-quarantined", path, settled.error());
      continue;
    }
    ZAR_CHECK(base::RemoveAll(qdir));
  }
  return {};
}

void BinaryTransactions::logBinaryError(std::string_view event, std::string_view journal, const Error& err) {
  std::string msg = err.Message();
  bool has_log;
  {
    has_log = core_.hasLog();
  }
  if (has_log) {
    core_.logEvent("error", event, {"journal", journal, "error", msg});
    return;
  }
  // At open no log is attached yet, and this must not go unrecorded: the project log
  // is opened for the one line.
  auto log = applog::Open(project::Dir(core_.Root));
  if (!log) return;
  (*log)->Event("error", event, {"journal", journal, "error", msg});
  (void)(*log)->Close();
}

bool BinaryTransactions::binaryRecoveryLeft() {
  auto roots = binaryVolumeRoots();
  if (!roots) return true;
  return std::any_of(roots->begin(), roots->end(), [](const binaryRoot& r) {
    return base::MayHoldEntries(quarantineFolderOf(r.root)) || base::MayHoldEntries(stageFolderOf(r.root));
  });
}

Status BinaryTransactions::recoverBinaryTransactionsOnOpen() {
  auto roots = ZAR_TRY(binaryVolumeRoots());
  for (const auto& r : roots) {
    Status st = [&]() -> Status {
      ZAR_CHECK(retryQuarantinedJournals(r));
      ZAR_CHECK(recoverBinaryTransactionsAt(r, true));
      return cleanupOrphanBinaryStages(r.root, nowNs());
    }();
    // A reading command may run in a project it cannot write (another user's): what it
    // may not even look at it could not settle either, and the owner's next open will.
    if (!st && core_.forReading() && st.error().Is(base::ErrPermission)) continue;
    ZAR_CHECK(st);
  }
  std::lock_guard lk(cleanup_mu_);
  if (!stop_) stop_ = base::WithCancel(base::Context::Background());
  return {};
}

void BinaryTransactions::binaryCleanupPass() {
  auto roots = binaryVolumeRoots();
  if (!roots) {
    core_.logBackgroundError("binary cleanup", roots.error());
    return;
  }
  for (const auto& r : *roots) {
    // A root whose journals cannot be settled keeps its stages: they may be what the
    // journals still need.
    if (Status st = recoverBinaryTransactionsAt(r, false); !st) {
      core_.logBackgroundError("binary recovery", st.error());
      continue;
    }
    if (Status st = cleanupOrphanBinaryStages(r.root, nowNs()); !st) core_.logBackgroundError("binary cleanup", st.error());
  }
}

std::function<void(const Error&)> BinaryTransactions::leaseErrorLog() {
  return [this](const Error& e) { core_.logBackgroundError("binary lease", e); };
}

void BinaryTransactions::startBinaryCleanup() {
  std::lock_guard lk(cleanup_mu_);
  if (!stop_ || cleanup_task_.joinable() || stop_->ctx.Done()) return;
  base::Context ctx = stop_->ctx;
  cleanup_done_ = std::make_shared<base::BoundedQueue<int>>(1);
  cleanup_task_ = platform::SpawnWithoutStopSignals([&] {
    return std::jthread([this, ctx, done = cleanup_done_] {
      while (!ctx.WaitFor(kCleanupPeriod)) binaryCleanupPass();
      done->TrySend(0);
    });
  });
}

void BinaryTransactions::startBinaryCleanupOnOpen() {
  if (!core_.forReading()) startBinaryCleanup();
}

bool BinaryTransactions::binaryCleanupRunning() {
  std::lock_guard lk(cleanup_mu_);
  return cleanup_task_.joinable();
}

Status BinaryTransactions::stopBinaryCleanup(const base::Context& ctx) {
  return stopBinaryCleanup([&ctx] { return ctx; });
}

Status BinaryTransactions::stopBinaryCleanup(const std::function<base::Context()>& ctx_of) {
  space_->Stop();
  std::shared_ptr<base::BoundedQueue<int>> done;
  {
    std::lock_guard lk(cleanup_mu_);
    if (!stop_) return {};
    stop_->cancel();
    if (!cleanup_task_.joinable()) return {};
    done = cleanup_done_;
  }
  base::Context ctx = ctx_of();
  if (!done->Receive(ctx)) {
    Error cause = ctx.Err() ? Error(base::ErrDeadlineExceeded) : ctx.Err().error();
    return Fail(Errorf("binary cleanup did not stop before stores close: %w", cause));
  }
  std::lock_guard lk(cleanup_mu_);
  if (cleanup_task_.joinable()) cleanup_task_.join();
  cleanup_done_.reset();
  return {};
}

}  // namespace zar::app
