#include "app/zizozaz/project_zizozaz.h"

#include <algorithm>
#include <map>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/resolved.h"
#include "app/zizozaz/scheduler_task.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "netfetch/fetch.h"

namespace zar::app {

namespace {

using zizozaz::Definition;
using zizozaz::RunResult;
using zizozaz::ScheduleState;

std::string definitionPath(std::string_view id) {
  return std::string(kZizozazCollectionsDir) + "/" + std::string(id) + ".zizozaz";
}

// A due run found by a pass, started once the pass has written the schedules.
struct dueSchedule {
  std::string collectionID;
  std::string definitionPath;
  std::string runID;
  Definition definition;
};

}  // namespace

std::vector<std::string> sourceOrigins(const Definition& def) {
  std::vector<std::string> out;
  out.reserve(def.Sources.size());
  for (const zizozaz::Source& s : def.Sources) out.push_back(netfetch::Origin(s.URL));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool sameOrigins(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

bool sameSourceOrigins(const Definition& before, const Definition& after) {
  if (before.Sources.size() != after.Sources.size()) return false;
  std::map<std::string, int> counts;
  for (const zizozaz::Source& s : before.Sources) ++counts[netfetch::Origin(s.URL)];
  for (const zizozaz::Source& s : after.Sources) --counts[netfetch::Origin(s.URL)];
  return std::all_of(counts.begin(), counts.end(), [](const auto& kv) { return kv.second == 0; });
}

bool terminalZizozazRun(std::string_view status) {
  return status == "complete" || status == "partial" || status == "failed" || status == "canceled";
}

ProjectZizozaz::~ProjectZizozaz() {
  closeZizozaz();
  // The scheduler first: a pass still going may start no run now, but may still be
  // about to hand one over.
  std::lock_guard lk(threads_mu_);
  if (scheduler_thread_.joinable()) scheduler_thread_.join();
  if (run_thread_.joinable()) run_thread_.join();
}

void ProjectZizozaz::useFetcher(std::shared_ptr<const zizozaz::FetchDoer> fetcher) {
  if (!fetcher_) fetcher_ = std::move(fetcher);
}

Result<std::string> ProjectZizozaz::newRunID(const base::Time& t) const {
  return timing_.NewRunID ? timing_.NewRunID(t) : zizozaz::GenerateRunID(t);
}

void ProjectZizozaz::scheduleLog(std::string_view level, std::initializer_list<std::string_view> kv) {
  core_.logEvent(level, "zizozaz_schedule", kv);
}

// ---- Definitions ----

Result<Definition> ProjectZizozaz::ZizozazValidate(std::string_view path) const {
  return zizozaz::ReadDefinition(core_.Root, path);
}

Result<Definition> ProjectZizozaz::ZizozazValidateBytes(std::string_view data) const {
  if (data.size() > zizozaz::kMaxDefinitionBytes) return Fail(".zizozaz definition exceeds 1 MiB");
  return zizozaz::Decode(data);
}

Result<std::vector<ZizozazCollection>> ProjectZizozaz::ZizozazCollections() {
  const resolvedPath dir = ZAR_TRY(core_.resolveIO(kZizozazCollectionsDir));
  auto entries = base::ReadDir(dir.abs);
  if (!entries) {
    if (entries.error().Is(base::ErrNotExist)) return std::vector<ZizozazCollection>{};
    return Fail(entries.error());
  }
  const std::vector<ScheduleState> schedules = ZAR_TRY(zizozaz::ReadSchedules(core_.Root));
  std::sort(entries->begin(), entries->end(),
            [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });
  std::vector<ZizozazCollection> out;
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() || base::LowerExt(e.name) != ".zizozaz") continue;
    if (out.size() == kMaxZizozazDefinitions) return Fail("collection directory exceeds 1000 definitions");
    ZizozazCollection c;
    c.ID = e.name.substr(0, e.name.size() - std::string_view(".zizozaz").size());
    c.Path = std::string(kZizozazCollectionsDir) + "/" + e.name;
    c.Schedule = zizozaz::FindSchedule(schedules, c.ID);
    auto def = ZizozazValidate(c.Path);
    if (!def) {
      c.Error = def.error().Message();
    } else {
      c.Valid = true;
      c.Name = def->Name;
      c.Sources = static_cast<int>(def->Sources.size());
      if (def->Schedule) c.Interval = def->Schedule->Interval;
    }
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const ZizozazCollection& a, const ZizozazCollection& b) { return a.ID < b.ID; });
  return out;
}

Result<ZizozazCollection> ProjectZizozaz::ZizozazSave(std::string_view id, std::string_view data) {
  if (!zizozaz::validCollectionID(id)) return Fail("collection ID must contain lowercase letters, digits, and hyphens");
  const Definition def = ZAR_TRY(ZizozazValidateBytes(data));
  const std::string path = definitionPath(id);
  ZAR_CHECK(zizozaz::ValidateDefinitionPath(def, path));

  std::lock_guard schedule(schedule_mu_);
  // The schedule change is decided against the definition still stored and made only
  // once the new one is written: a failed write leaves the schedule as it was.
  const std::vector<ScheduleState> states = ZAR_TRY(zizozaz::ReadSchedules(core_.Root));
  bool drop = false;
  std::optional<ScheduleState> retimed;
  if (auto stored_schedule = zizozaz::FindSchedule(states, id)) {
    auto stored = ZizozazValidate(path);
    const bool origins_changed = !stored || !sameSourceOrigins(*stored, def);
    if (origins_changed || !def.Schedule) {
      drop = true;
    } else if (stored_schedule->Interval != def.Schedule->Interval) {
      const base::Duration interval = ZAR_TRY(base::ParseDuration(def.Schedule->Interval));
      retimed = *stored_schedule;
      retimed->Interval = def.Schedule->Interval;
      retimed->NextRun = base::FormatRfc3339Nano(now().Add(interval));
    }
  }
  if (Status st = zizozaz::WriteProjectFile(core_.Root, path, {}, data); !st) {
    return Fail(Errorf("save .zizozaz definition: %w", st.error()));
  }
  // A failure from here on is the save's error; the definition is written, and a pass
  // still refuses origins that were never consented to.
  if (drop) ZAR_CHECK(zizozaz::RemoveSchedule(core_.Root, id));
  if (retimed) ZAR_CHECK(zizozaz::PutSchedule(core_.Root, *retimed));

  ZizozazCollection out;
  out.ID = std::string(id);
  out.Path = path;
  out.Name = def.Name;
  out.Valid = true;
  out.Sources = static_cast<int>(def.Sources.size());
  if (def.Schedule) out.Interval = def.Schedule->Interval;
  out.ScheduleDisabled = drop;
  return out;
}

// ---- The run slot ----

Result<std::string> ProjectZizozaz::lockFolder() const {
  const std::string abs = ZAR_TRY(base::Abs(core_.Root));
  return base::EvalSymlinks(abs);
}

Result<base::CancelableContext> ProjectZizozaz::beginZizozaz(const base::Context& ctx, std::string_view run_id) {
  base::CancelableContext run = base::WithCancel(ctx);
  {
    std::lock_guard lk(mu_);
    if (closed_ || running_) {
      run.cancel();
      return Fail(closed_ ? ErrZizozazClosing : ErrZizozazRunning);
    }
    running_ = true;
    active_id_ = std::string(run_id);
    cancel_ = run.cancel;
    run_wg_.Add();
  }
  // The slot is ours; the lock file keeps the runs of other processes (the command
  // line beside a server) off the same state files and change logs.
  auto take = [this]() -> Result<std::optional<base::FileLock>> {
    const std::string root = ZAR_TRY(lockFolder());
    ZAR_CHECK(zizozaz::mkdirPathNoSymlinks(root, base::Join(root, base::Dir(kZizozazRunLockPath))));
    return base::FileLock::TryAcquire(base::Join(root, kZizozazRunLockPath));
  };
  auto held = take();
  if (!held || !*held) {
    endZizozaz(run.cancel);
    if (!held) return Fail(held.error());
    return Fail(ErrZizozazRunning);
  }
  std::lock_guard lk(mu_);
  run_lock_ = std::move(**held);
  return run;
}

void ProjectZizozaz::endZizozaz(const base::CancelFunc& cancel) {
  if (cancel) cancel();
  std::optional<base::FileLock> held;
  {
    std::lock_guard lk(mu_);
    held = std::move(run_lock_);
    run_lock_.reset();
  }
  // The file lock goes before the slot is free, so the next run of this engine finds
  // it free as well.
  held.reset();
  {
    std::lock_guard lk(mu_);
    cancel_ = nullptr;
    active_id_.clear();
    running_ = false;
  }
  run_wg_.Done();
}

bool ProjectZizozaz::zizozazIsActive(std::string_view run_id) const {
  std::lock_guard lk(mu_);
  return running_ && active_id_ == run_id;
}

// ---- Runs ----

std::pair<RunResult, Status> ProjectZizozaz::ZizozazRun(const base::Context& ctx, std::string_view path,
                                                        std::function<void(const zizozaz::RunProgress&)> progress) {
  auto def = ZizozazValidate(path);
  if (!def) return {RunResult{}, Fail(def.error())};
  auto id = newRunID(now());
  if (!id) return {RunResult{}, Fail(id.error())};
  auto slot = beginZizozaz(ctx, *id);
  if (!slot) return {RunResult{}, Fail(slot.error())};
  zizozaz::RunOptions options;
  options.Def = std::move(*def);
  options.Fetcher = fetcher_.get();
  options.Progress = std::move(progress);
  options.Clock = timing_.Clock;
  options.RunID = *id;
  auto out = zizozaz::RunCollection(slot->ctx, core_.Root, path, options);
  endZizozaz(slot->cancel);
  return out;
}

Result<RunResult> ProjectZizozaz::ZizozazStartRunConfirmed(const base::Context& ctx, std::string_view path,
                                                           const std::vector<std::string>& origins) {
  const Definition def = ZAR_TRY(ZizozazValidate(path));
  if (!sameOrigins(sourceOrigins(def), origins)) return Fail(ErrZizozazOriginsChanged);
  const std::string id = ZAR_TRY(newRunID(now()));
  return startZizozazRun(ctx, path, id, def);
}

Result<RunResult> ProjectZizozaz::startZizozazRun(const base::Context& ctx, std::string_view path,
                                                  std::string_view run_id, const Definition& def) {
  const base::CancelableContext slot = ZAR_TRY(beginZizozaz(ctx, run_id));
  RunResult queued;
  queued.ID = std::string(run_id);
  queued.Definition = std::string(path);
  queued.Collection = def.Name;
  queued.Status = "queued";
  queued.Phase = "validation";
  queued.StartedAt = base::FormatRfc3339Nano(now());
  queued.Total = static_cast<int>(def.Sources.size());
  if (Status st = zizozaz::RecordRun(core_.Root, queued); !st) {
    endZizozaz(slot.cancel);
    return Fail(st.error());
  }
  std::lock_guard lk(threads_mu_);
  // The previous run has given up the slot and has nothing left to do.
  if (run_thread_.joinable()) run_thread_.join();
  run_thread_ = std::jthread([this, slot, queued, path = std::string(path), def] {
    zizozaz::RunOptions options;
    options.Def = def;
    options.Fetcher = fetcher_.get();
    options.Clock = timing_.Clock;
    options.RunID = queued.ID;
    auto [result, st] = zizozaz::RunCollection(slot.ctx, core_.Root, path, options);
    if (!st) {
      // The run could not start or keep its record; the queued record says so. Nothing
      // is left to report a second failure to.
      RunResult failed = queued;
      failed.Status = "failed";
      failed.Error = st.error().Message();
      failed.FinishedAt = base::FormatRfc3339Nano(now());
      (void)zizozaz::RecordRun(core_.Root, failed);
    }
    endZizozaz(slot.cancel);
  });
  return queued;
}

Status ProjectZizozaz::ZizozazCancelRun(std::string_view id) {
  std::lock_guard lk(mu_);
  if (!running_ || active_id_ != id || !cancel_) return Fail(ErrZizozazNotActive);
  cancel_();
  return {};
}

Result<RunResult> ProjectZizozaz::ZizozazRunStatus(std::string_view id) const {
  return zizozaz::ReadRunResult(core_.Root, id);
}

Result<std::vector<RunResult>> ProjectZizozaz::ZizozazRuns() const { return zizozaz::ListRunResults(core_.Root); }

// ---- Schedules ----

Result<ScheduleState> ProjectZizozaz::ZizozazEnableSchedule(std::string_view id) {
  if (!zizozaz::validCollectionID(id)) return Fail("invalid collection ID");
  std::lock_guard schedule(schedule_mu_);
  const Definition def = ZAR_TRY(ZizozazValidate(definitionPath(id)));
  if (!def.Schedule) return Fail("collection has no schedule interval");
  for (const zizozaz::Source& s : def.Sources) {
    ZAR_CHECK(zizozaz::RegisterOrigin(core_.Root, s.URL, zizozaz::kSchedulePurpose));
  }
  const base::Duration interval = ZAR_TRY(base::ParseDuration(def.Schedule->Interval));
  ScheduleState s;
  s.CollectionID = std::string(id);
  s.Interval = def.Schedule->Interval;
  s.Origins = sourceOrigins(def);
  s.Enabled = true;
  s.NextRun = base::FormatRfc3339Nano(now().Add(interval));
  ZAR_CHECK(zizozaz::PutSchedule(core_.Root, s));
  return s;
}

Result<ScheduleState> ProjectZizozaz::ZizozazPauseSchedule(std::string_view id) {
  return updateZizozazSchedule(id, "pause");
}

Result<ScheduleState> ProjectZizozaz::ZizozazResumeSchedule(std::string_view id) {
  return updateZizozazSchedule(id, "resume");
}

Result<ScheduleState> ProjectZizozaz::updateZizozazSchedule(std::string_view id, std::string_view action) {
  if (!zizozaz::validCollectionID(id)) return Fail("invalid collection ID");
  std::lock_guard schedule(schedule_mu_);
  const std::vector<ScheduleState> states = ZAR_TRY(zizozaz::ReadSchedules(core_.Root));
  std::optional<ScheduleState> s = zizozaz::FindSchedule(states, id);
  if (!s) return Fail(ErrZizozazNoSchedule);
  if (action == "pause") {
    s->Paused = true;
  } else {
    // Consent stays as the scheduler left it: only enabling turns a revoked entry on.
    s->Paused = false;
    if (auto def = ZizozazValidate(definitionPath(id)); def && def->Schedule) s->Interval = def->Schedule->Interval;
    const base::Duration interval = ZAR_TRY(base::ParseDuration(s->Interval));
    s->NextRun = base::FormatRfc3339Nano(now().Add(interval));
  }
  ZAR_CHECK(zizozaz::PutSchedule(core_.Root, *s));
  return *s;
}

Status ProjectZizozaz::ZizozazRemoveSchedule(std::string_view id) {
  if (!zizozaz::validCollectionID(id)) return Fail("invalid collection ID");
  std::lock_guard schedule(schedule_mu_);
  return zizozaz::RemoveSchedule(core_.Root, id);
}

void ProjectZizozaz::StartZizozazScheduler(const base::Context& ctx) {
  base::CancelableContext sched = base::WithCancel(ctx);
  {
    std::lock_guard lk(mu_);
    if (closed_ || schedule_cancel_) {
      sched.cancel();
      return;
    }
    schedule_cancel_ = sched.cancel;
    scheduling_ = true;
    schedule_wg_.Add();
  }
  std::lock_guard lk(threads_mu_);
  scheduler_thread_ = std::jthread([this, c = sched.ctx] { runScheduler(c); });
}

Status ProjectZizozaz::StopZizozazScheduler(const base::Context& ctx) {
  base::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel = schedule_cancel_;
  }
  if (cancel) cancel();
  return schedule_wg_.WaitFor(ctx);
}

void ProjectZizozaz::runScheduler(base::Context ctx) {
  const base::Duration period = timing_.Period > base::Duration::zero() ? timing_.Period : std::chrono::seconds(5);
  // The ticks lie on a grid from the start; one that arrives during a pass is kept,
  // further ones are dropped, so passes never overlap and missed ones are not made up.
  auto next = base::Context::Clock::now() + period;
  while (!ctx.Done()) {
    tickZizozazSchedules(ctx);
    const auto t = base::Context::Clock::now();
    while (next + period <= t) next += period;
    if (ctx.WaitUntil(next)) break;
    next += period;
  }
  {
    std::lock_guard lk(mu_);
    scheduling_ = false;
  }
  schedule_wg_.Done();
}

void ProjectZizozaz::tickZizozazSchedules(const base::Context& ctx) {
  std::lock_guard schedule(schedule_mu_);
  auto read = zizozaz::ReadSchedules(core_.Root);
  if (!read) {
    scheduleLog("error", {"err", read.error().Message()});
    return;
  }
  std::vector<ScheduleState>& states = *read;
  const base::Time at = now();
  bool changed = false;
  std::vector<dueSchedule> due;

  for (ScheduleState& s : states) {
    if (!s.Enabled || s.Paused) continue;
    const std::string path = definitionPath(s.CollectionID);
    auto def = ZizozazValidate(path);
    if (!def) {
      s.LastStatus = "failed";
      if (auto interval = base::ParseDuration(s.Interval)) s.NextRun = base::FormatRfc3339Nano(at.Add(*interval));
      scheduleLog("error", {"collection", s.CollectionID, "err", "definition invalid"});
      changed = true;
      continue;
    }
    if (!def->Schedule) {
      s.Enabled = false;
      s.LastStatus = "disabled";
      s.PendingRunID.clear();
      changed = true;
      continue;
    }
    if (s.Origins.empty() || !sameOrigins(s.Origins, sourceOrigins(*def))) {
      s.Enabled = false;
      s.PendingRunID.clear();
      s.LastStatus = "consent-revoked";
      scheduleLog("warning", {"collection", s.CollectionID, "err", "source origins changed"});
      changed = true;
      continue;
    }
    s.Interval = def->Schedule->Interval;

    // The active run is asked before its record is read: a run that ends in between has
    // written its last record before it gave up the slot, so it is never taken for one
    // an ended process left behind.
    if (!s.LastRun.empty() && !zizozazIsActive(s.LastRun)) {
      auto last = ZizozazRunStatus(s.LastRun);
      if (last && terminalZizozazRun(last->Status)) {
        if (last->Status != s.LastStatus) {
          s.LastStatus = last->Status;
          changed = true;
        }
      } else if (last && s.PendingRunID.empty()) {
        // Queued or running, and not here: the process that ran it ended. A record that
        // is gone was pruned after it ended, and is left as it is.
        s.PendingRunID = s.LastRun;
        changed = true;
      }
    }
    if (!s.PendingRunID.empty()) {
      if (zizozazIsActive(s.PendingRunID)) continue;
      auto pending = ZizozazRunStatus(s.PendingRunID);
      if (pending && terminalZizozazRun(pending->Status)) {
        s.LastRun = s.PendingRunID;
        s.LastStatus = pending->Status;
        s.PendingRunID.clear();
        changed = true;
        continue;
      }
      due.push_back(dueSchedule{s.CollectionID, path, s.PendingRunID, std::move(*def)});
      continue;
    }
    auto next = base::ParseRfc3339(s.NextRun);
    if (s.NextRun.empty() || !next || *next > at) continue;
    auto interval = base::ParseDuration(s.Interval);
    if (!interval) {
      s.Enabled = false;
      s.LastStatus = "failed";
      changed = true;
      continue;
    }
    auto id = newRunID(at);
    if (!id) {
      s.LastStatus = "failed";
      changed = true;
      continue;
    }
    s.NextRun = base::FormatRfc3339Nano(at.Add(*interval));
    s.PendingRunID = *id;
    due.push_back(dueSchedule{s.CollectionID, path, *id, std::move(*def)});
    changed = true;
  }

  if (changed) {
    if (Status st = zizozaz::WriteSchedules(core_.Root, states); !st) {
      scheduleLog("error", {"err", st.error().Message()});
      return;
    }
  }
  for (const dueSchedule& d : due) {
    auto started = startZizozazRun(ctx, d.definitionPath, d.runID, d.definition);
    for (ScheduleState& s : states) {
      if (s.CollectionID != d.collectionID) continue;
      if (started) {
        s.LastRun = d.runID;
        s.LastStatus = "running";
        s.PendingRunID.clear();
      } else if (started.error().Is(ErrZizozazRunning)) {
        s.LastStatus = "waiting";
      } else {
        s.LastStatus = "failed";
        s.PendingRunID.clear();
      }
    }
  }
  if (!due.empty()) {
    if (Status st = zizozaz::WriteSchedules(core_.Root, states); !st) scheduleLog("error", {"err", st.error().Message()});
  }
}

// ---- Close ----

void ProjectZizozaz::closeZizozaz() {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (cancel_) cancel_();
  if (schedule_cancel_) schedule_cancel_();
}

Status ProjectZizozaz::waitZizozazStopped(const CloseWait& wait) {
  bool scheduling = false;
  {
    std::lock_guard lk(mu_);
    scheduling = scheduling_;
  }
  // A wait whose condition already holds starts no task.
  if (scheduling) ZAR_CHECK(wait("ZAR Grab schedule", [this] { schedule_wg_.Wait(); }));
  bool running = false;
  {
    std::lock_guard lk(mu_);
    running = running_;
  }
  if (running) ZAR_CHECK(wait("ZAR Grab work", [this] { run_wg_.Wait(); }));
  return {};
}

void ZizozazSchedulerTask::Start(ServeRun& run) {
  run_ = &run;
  room_.StartZizozazScheduler(run.ctx());
}

void ZizozazSchedulerTask::Stop(const base::Context& deadline) {
  if (Status st = room_.StopZizozazScheduler(deadline); !st && run_) {
    run_->reportError("zizozaz scheduler", "zizozaz_schedule", st.error());
  }
}

}  // namespace zar::app
