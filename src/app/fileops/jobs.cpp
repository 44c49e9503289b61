// The job table: starting a job on its own task, reading, cancelling and dismissing
// entries, the progress the job bodies report, the point of no return and the stop at
// close.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/fileops/file_operations.h"
#include "base/oserror.h"
#include "trash/store.h"

namespace zar::app {

namespace {

// Entries beyond this are pruned, oldest finished job first.
constexpr size_t kMaxFileOperations = 32;

bool commitPhase(std::string_view phase) { return phase == "committing" || phase == "indexing"; }

}  // namespace

FileOperationJobs::~FileOperationJobs() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, op] : ops_) {
      if (op.cancel && op.status.CanCancel) op.cancel();
    }
    tasks = std::move(tasks_);
  }
  tasks.clear();  // joins
}

Result<app::FileOperationStatus> FileOperationJobs::StartFileOperation(const base::Context& ctx, std::string_view kind,
                                                                       const std::vector<std::string>& paths,
                                                                       std::string_view dest) {
  ZAR_CHECK(ctx.Err());
  if (paths.empty()) return Fail(Error("select at least one file or folder"));
  if (kind == "copy" || kind == "move") {
    if (dest.empty()) return Fail(Error("select a destination folder"));
  } else if (kind == "trash") {
    if (!dest.empty()) return Fail(Error("Trash does not use a destination folder"));
  } else {
    return Fail(Errorf("unknown file operation %q", kind));
  }

  std::vector<std::jthread> ended;
  app::FileOperationStatus out;
  {
    std::lock_guard close_lock(close_mu_);
    if (core_.isClosing()) return Fail(Error("project is closing"));
    std::lock_guard lk(mu_);
    if (!active_.empty()) return Fail(ErrFileOpRunning);
    auto id = ZAR_TRY(trash::NewID());
    // The job outlives the request that started it.
    auto job = base::WithCancel(base::Context::Background());
    app::FileOperationStatus st;
    st.ID = id;
    st.Kind = std::string(kind);
    st.State = "running";
    st.Phase = "queued";
    st.Paths = paths;
    st.Dest = std::string(dest);
    st.CanCancel = true;
    st.StartedAt = base::Time::Now();
    st.UpdatedAt = st.StartedAt;
    ops_[id] = fileOperation{st, job.cancel, job.ctx, {}};
    active_ = id;
    pruneFileOperationsLocked();
    // No job is active, so every earlier task is past its last use of the table.
    ended = std::move(tasks_);
    tasks_.clear();
    ++running_;
    tasks_.emplace_back([this, ctx = job.ctx, id, k = std::string(kind), p = paths, d = std::string(dest)] {
      runFileOperation(ctx, id, k, p, d);
    });
    out = std::move(st);
  }
  ended.clear();  // joins, outside every lock
  return out;
}

void FileOperationJobs::runFileOperation(const base::Context& ctx, const std::string& id, const std::string& kind,
                                         const std::vector<std::string>& paths, const std::string& dest) {
  std::vector<std::string> outputs;
  std::vector<trash::Item> items;
  Status result;
  {
    // Its stages are live until the job has ended, before its end is reported.
    LiveStageGuard live(id);
    if (kind == "copy") {
      std::tie(outputs, result) = copyFileOperation(ctx, id, paths, dest);
    } else if (kind == "move") {
      std::tie(outputs, result) = moveFileOperation(ctx, id, paths, dest);
    } else {
      std::tie(items, result) = trashFileOperation(ctx, id, paths);
    }
  }

  endFileOperation(ctx, id, result, std::move(outputs), std::move(items));
}

void FileOperationJobs::endFileOperation(const base::Context& ctx, const std::string& id, const Status& result,
                                         std::vector<std::string> outputs, std::vector<trash::Item> items) {
  std::lock_guard lk(mu_);
  if (auto it = ops_.find(id); it != ops_.end()) {
    auto& st = it->second.status;
    if (!result && result.error().Is(base::ErrCanceled) && ctx.Done()) {
      st.State = "canceled";
      st.Error.clear();
    } else if (!result) {
      st.State = "failed";
      st.Error = result.error().Message();
    } else {
      st.State = "complete";
      st.OutputPaths = std::move(outputs);
      st.TrashItems = std::move(items);
    }
    st.Phase = st.State;
    st.CanCancel = false;
    st.UpdatedAt = base::Time::Now();
    it->second.progress = nullptr;
  }
  if (active_ == id) active_.clear();
  --running_;
  idle_.notify_all();
}

Result<std::vector<std::string>> FileOperationJobs::MoveInTask(const base::Context& ctx,
                                                               const std::vector<std::string>& paths,
                                                               std::string_view dest, std::string_view exact,
                                                               const StatusFunc& progress) {
  ZAR_CHECK(ctx.Err());
  if (paths.empty()) return Fail(Error("select at least one file or folder"));
  // The caller's cancel reaches the job through its own context, as a cancel request
  // reaches a background job.
  base::CancelableContext job = base::WithCancel(ctx);
  std::string id;
  {
    std::lock_guard close_lock(close_mu_);
    if (core_.isClosing()) return Fail(Error("project is closing"));
    std::lock_guard lk(mu_);
    if (!active_.empty()) return Fail(ErrFileOpRunning);
    id = ZAR_TRY(trash::NewID());
    app::FileOperationStatus st;
    st.ID = id;
    st.Kind = "move";
    st.State = "running";
    st.Phase = "queued";
    st.Paths = paths;
    st.Dest = std::string(exact.empty() ? dest : exact);
    st.CanCancel = true;
    st.StartedAt = base::Time::Now();
    st.UpdatedAt = st.StartedAt;
    ops_[id] = fileOperation{st, job.cancel, job.ctx, {}, progress};
    active_ = id;
    pruneFileOperationsLocked();
    ++running_;
  }
  std::vector<std::string> outputs;
  Status result;
  {
    LiveStageGuard live(id);
    std::tie(outputs, result) = moveFileOperation(job.ctx, id, paths, dest, exact);
  }
  endFileOperation(job.ctx, id, result, outputs, {});
  job.cancel();
  if (!result) return Fail(result.error());
  return outputs;
}

void FileOperationJobs::pruneFileOperationsLocked() {
  if (ops_.size() <= kMaxFileOperations) return;
  auto oldest = ops_.end();
  for (auto it = ops_.begin(); it != ops_.end(); ++it) {
    const auto& st = it->second.status;
    if (st.State == "running" || st.Phase == "recovered") continue;
    if (oldest == ops_.end() || st.StartedAt < oldest->second.status.StartedAt) oldest = it;
  }
  if (oldest != ops_.end()) ops_.erase(oldest);
}

Result<app::FileOperationStatus> FileOperationJobs::FileOperationStatus(const base::Context& ctx, std::string_view id) {
  ZAR_CHECK(ctx.Err());
  std::lock_guard lk(mu_);
  auto it = ops_.find(id);
  if (it == ops_.end()) return Fail(ErrFileOpNotFound);
  return it->second.status;
}

Result<std::vector<app::FileOperationStatus>> FileOperationJobs::FileOperations(const base::Context& ctx) {
  ZAR_CHECK(ctx.Err());
  std::vector<app::FileOperationStatus> out;
  {
    std::lock_guard lk(mu_);
    out.reserve(ops_.size());
    for (const auto& [id, op] : ops_) out.push_back(op.status);
  }
  std::sort(out.begin(), out.end(), [](const app::FileOperationStatus& a, const app::FileOperationStatus& b) {
    return a.StartedAt > b.StartedAt;
  });
  return out;
}

std::pair<app::FileOperationStatus, Status> FileOperationJobs::CancelFileOperation(const base::Context& ctx,
                                                                                   std::string_view id) {
  if (auto st = ctx.Err(); !st) return {{}, st};
  std::lock_guard lk(mu_);
  auto it = ops_.find(id);
  if (it == ops_.end()) return {{}, Fail(ErrFileOpNotFound)};
  auto& op = it->second;
  if (op.status.State == "running") {
    // A notice file edited by hand can read "running" with no task behind it: there
    // is nothing to cancel, and dismissing it is the only way to be rid of it.
    if (!op.cancel && !op.recoveryFile.empty()) {
      // Falls through to the dismissal below.
    } else if (op.status.CanCancel) {
      op.cancel();
      op.status.Phase = "canceling";
      op.status.CanCancel = false;
      op.status.UpdatedAt = base::Time::Now();
      return {op.status, Status{}};
    } else {
      return {op.status, Fail(ErrFileOpCommitting)};
    }
  }
  if (!op.recoveryFile.empty() && ::unlink(op.recoveryFile.c_str()) != 0 && errno != ENOENT) {
    return {op.status, Fail(base::OsErr("remove", op.recoveryFile, errno))};
  }
  app::FileOperationStatus gone = std::move(op.status);
  ops_.erase(it);
  return {std::move(gone), Status{}};
}

void FileOperationJobs::reportFileOperation(std::string_view id, std::string_view phase, int64_t completed_bytes,
                                            int64_t total_bytes, int64_t completed_files, int64_t total_files) {
  StatusFunc told;
  app::FileOperationStatus copy;
  {
    std::lock_guard lk(mu_);
    auto it = ops_.find(id);
    if (it == ops_.end() || it->second.status.State != "running") return;
    auto& st = it->second.status;
    // An accepted cancel stays visible until the job ends.
    if (st.Phase != "canceling") st.Phase = std::string(phase);
    st.CompletedBytes = completed_bytes;
    st.TotalBytes = total_bytes;
    st.CompletedFiles = completed_files;
    st.TotalFiles = total_files;
    if (commitPhase(phase)) st.CanCancel = false;
    st.UpdatedAt = base::Time::Now();
    told = it->second.progress;
    if (told) copy = st;
  }
  // Outside the table's lock: the caller's display may take its time.
  if (told) told(copy);
}

void FileOperationJobs::phaseFileOperation(std::string_view id, std::string_view phase) {
  std::lock_guard lk(mu_);
  auto it = ops_.find(id);
  if (it == ops_.end()) return;
  auto& st = it->second.status;
  if (st.State != "running" || st.Phase == "canceling") return;
  st.Phase = std::string(phase);
  st.CanCancel = !commitPhase(phase);
  st.UpdatedAt = base::Time::Now();
}

Status FileOperationJobs::beginFileOperationCommit(const base::Context& ctx, std::string_view id) {
  std::lock_guard lk(mu_);
  // Under the table's lock: a cancel comes either before this (and nothing is
  // committed) or after it (and is refused as committing).
  ZAR_CHECK(ctx.Err());
  auto it = ops_.find(id);
  if (it == ops_.end() || it->second.status.State != "running") return Fail(ErrFileOpNotFound);
  auto& st = it->second.status;
  st.Phase = "committing";
  st.CanCancel = false;
  st.UpdatedAt = base::Time::Now();
  return {};
}

Status FileOperationJobs::stopFileOperations(const CloseWait& wait) {
  {
    std::lock_guard lk(mu_);
    for (auto& [id, op] : ops_) {
      if (op.status.State == "running" && op.status.CanCancel && op.cancel) op.cancel();
    }
    if (running_ == 0) return {};
  }
  return wait("file operations", [this] {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [this] { return running_ == 0; });
  });
}

void FileOperationJobs::boundary(std::string_view name, const base::Context& ctx) {
  if (boundaryHook) boundaryHook(name, ctx);
}

}  // namespace zar::app
