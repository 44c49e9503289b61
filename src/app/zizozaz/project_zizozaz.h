// Web collections in the engine: the definitions kept in "_zizozaz/collections" (listed,
// validated, saved), the one run slot of the engine (a foreground run on the caller's
// thread, or a background run after the user confirmed the origins it contacts), the
// schedules of collections and the scheduler that runs them while the server serves.
//
// Thread-safe. Locks: schedule_mu_ (every read-modify-write of the schedule file, every
// save, every scheduler pass) is taken before mu_ (the run slot and the scheduler
// handle), never the other way round, and the engine's main lock is never taken while
// either is held. mu_ is held only for short updates, never across a file or a run.
// Across processes one run at a time is kept by ".zevarizov/zizozaz/run.lock", held
// from the start of a run to its end.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/engine_part.h"
#include "base/context.h"
#include "base/error.h"
#include "base/filelock.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/timefmt.h"
#include "zizozaz/definition.h"
#include "zizozaz/run.h"
#include "zizozaz/store.h"

namespace zar::app {

class Core;

inline constexpr std::string_view kZizozazCollectionsDir = "_zizozaz/collections";
inline constexpr std::string_view kZizozazRunLockPath = ".zevarizov/zizozaz/run.lock";
inline constexpr size_t kMaxZizozazDefinitions = 1000;

// One entry of the collection list, and the answer of a save.
struct ZizozazCollection {
  std::string ID;    // the file name without its extension, as written
  std::string Path;  // "_zizozaz/collections/" and the file name
  std::string Name;
  bool Valid = false;
  std::string Error;
  int Sources = 0;
  std::string Interval;
  std::optional<zizozaz::ScheduleState> Schedule;  // listing only
  bool ScheduleDisabled = false;                   // a save that removed the stored schedule
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &ZizozazCollection::ID), json::Field("path", &ZizozazCollection::Path),
                        json::Field("name", &ZizozazCollection::Name, json::OmitEmpty),
                        json::Field("valid", &ZizozazCollection::Valid),
                        json::Field("error", &ZizozazCollection::Error, json::OmitEmpty),
                        json::Field("sources", &ZizozazCollection::Sources, json::OmitEmpty),
                        json::Field("interval", &ZizozazCollection::Interval, json::OmitEmpty),
                        json::Field("schedule", &ZizozazCollection::Schedule, json::OmitEmpty),
                        json::Field("scheduleDisabled", &ZizozazCollection::ScheduleDisabled, json::OmitEmpty));
  }
};

// The distinct origins of the definition's sources, in byte order.
std::vector<std::string> sourceOrigins(const zizozaz::Definition& def);
// Both lists hold the same origins equally often, in any order.
bool sameOrigins(std::vector<std::string> a, std::vector<std::string> b);
// Same number of sources, and every origin as often among the old sources as the new.
bool sameSourceOrigins(const zizozaz::Definition& before, const zizozaz::Definition& after);
// "complete", "partial", "failed" or "canceled".
bool terminalZizozazRun(std::string_view status);

// Time and identity as the room sees them; tests replace them.
struct ZizozazTiming {
  std::function<base::Time()> Clock;                                // none: the system clock
  base::Duration Period = std::chrono::seconds(5);                 // between scheduler passes
  std::function<Result<std::string>(const base::Time&)> NewRunID;  // none: GenerateRunID
};

class ProjectZizozaz {
 public:
  explicit ProjectZizozaz(Core& core) : core_(core) {}
  // Cancels what still runs and joins its threads.
  ~ProjectZizozaz();
  ProjectZizozaz(const ProjectZizozaz&) = delete;
  ProjectZizozaz& operator=(const ProjectZizozaz&) = delete;

  // ---- Definitions ----
  // The definition at the project path, read and validated.
  Result<zizozaz::Definition> ZizozazValidate(std::string_view path) const;
  // Definition bytes decoded and validated; no request, no path check.
  Result<zizozaz::Definition> ZizozazValidateBytes(std::string_view data) const;
  // Every ".zizozaz" file of the collections folder by id, broken ones with their error.
  Result<std::vector<ZizozazCollection>> ZizozazCollections();
  // Writes the definition of id, dropping or re-timing its stored schedule as the
  // change of its origins and interval asks.
  Result<ZizozazCollection> ZizozazSave(std::string_view id, std::string_view data);

  // ---- Runs ----
  // Runs the collection on the caller's thread; canceling ctx cancels the run.
  std::pair<zizozaz::RunResult, Status> ZizozazRun(const base::Context& ctx, std::string_view path,
                                                   std::function<void(const zizozaz::RunProgress&)> progress = {});
  // Starts a background run once origins are exactly the collection's; the queued record.
  Result<zizozaz::RunResult> ZizozazStartRunConfirmed(const base::Context& ctx, std::string_view path,
                                                      const std::vector<std::string>& origins);
  // Cancels the active run when it has this id.
  Status ZizozazCancelRun(std::string_view id);
  Result<zizozaz::RunResult> ZizozazRunStatus(std::string_view id) const;
  Result<std::vector<zizozaz::RunResult>> ZizozazRuns() const;

  // ---- Schedules ----
  // Records the collection's origins as consented to and schedules its next run.
  Result<zizozaz::ScheduleState> ZizozazEnableSchedule(std::string_view id);
  Result<zizozaz::ScheduleState> ZizozazPauseSchedule(std::string_view id);
  Result<zizozaz::ScheduleState> ZizozazResumeSchedule(std::string_view id);
  // Removing an id without an entry succeeds.
  Status ZizozazRemoveSchedule(std::string_view id);
  // Starts the scheduler task under ctx: a pass at once, then one per period. At most
  // once per engine; nothing once the engine closes.
  void StartZizozazScheduler(const base::Context& ctx);
  // Stops the scheduler (and with it a scheduled run still going) and waits for its
  // task, giving up with ctx's error when ctx ends first.
  Status StopZizozazScheduler(const base::Context& ctx = base::Context::Background());

  // ---- Package interface: the engine and the tests ----
  // The collection fetcher, set once at Open before anything runs.
  void useFetcher(std::shared_ptr<const zizozaz::FetchDoer> fetcher);
  // Replaces the clock, the scheduler period and the run ids; before the first run.
  void setTiming(ZizozazTiming timing) { timing_ = std::move(timing); }
  // One scheduler pass.
  void tickZizozazSchedules(const base::Context& ctx);
  // The run slot: a context for the run, or the already-running or closing error.
  Result<base::CancelableContext> beginZizozaz(const base::Context& ctx, std::string_view run_id);
  void endZizozaz(const base::CancelFunc& cancel);
  bool zizozazIsActive(std::string_view run_id) const;
  // A background run under the slot, also the scheduler's; the queued record.
  Result<zizozaz::RunResult> startZizozazRun(const base::Context& ctx, std::string_view path,
                                             std::string_view run_id, const zizozaz::Definition& def);
  // Close: no run or scheduler starts any more, and the active ones are cancelled.
  void closeZizozaz();
  // Close: waits for the scheduler ("ZAR Grab schedule") and the run ("ZAR Grab work").
  Status waitZizozazStopped(const CloseWait& wait);

 private:
  base::Time now() const { return timing_.Clock ? timing_.Clock() : base::Time::Now(); }
  Result<std::string> newRunID(const base::Time& t) const;
  void scheduleLog(std::string_view level, std::initializer_list<std::string_view> kv);
  Result<zizozaz::ScheduleState> updateZizozazSchedule(std::string_view id, std::string_view action);
  void runScheduler(base::Context ctx);
  // The project root with its links resolved, where the lock file lives.
  Result<std::string> lockFolder() const;

  Core& core_;
  ZizozazTiming timing_;
  std::shared_ptr<const zizozaz::FetchDoer> fetcher_;  // set at Open, then only read

  std::mutex schedule_mu_;  // before mu_
  mutable std::mutex mu_;
  // Guarded by mu_.
  bool running_ = false;
  bool closed_ = false;
  bool scheduling_ = false;  // the scheduler task has not ended yet
  std::string active_id_;
  base::CancelFunc cancel_;
  base::CancelFunc schedule_cancel_;  // set once: the scheduler never starts again
  std::optional<base::FileLock> run_lock_;
  base::WaitGroup run_wg_;
  base::WaitGroup schedule_wg_;

  // The threads of the background run and of the scheduler, joined when the next run
  // starts and when the room goes. A leaf lock.
  std::mutex threads_mu_;
  std::jthread run_thread_;
  std::jthread scheduler_thread_;
};

// The room's close step: cancel at once, then wait within the deadline.
class ZizozazWork : public BackgroundTask {
 public:
  explicit ZizozazWork(ProjectZizozaz& room) : room_(room) {}
  bool LeftForRecovery() override { return false; }
  void RequestStop() override { room_.closeZizozaz(); }
  Status Stop(CloseDeadline&, const CloseWait& wait) override { return room_.waitZizozazStopped(wait); }

 private:
  ProjectZizozaz& room_;
};

}  // namespace zar::app
