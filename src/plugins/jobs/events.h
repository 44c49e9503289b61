// The short in-memory history of each job that watchers poll: progress events, log
// lines and the terminal event, kept only for plugins granted "plugin.progress"
// (progress and terminal) and "plugin.log" (log lines) for the job's very release. At
// most 256 events a job, 64 of them log lines of at most 4096 bytes, progress spaced
// at least 50 ms apart. Nothing is stored on disk: a job run by another process shows
// no events here. Safe from any thread; the hub lock is a leaf, taken after the grant
// lookups (which take the host lock), so callers must not hold the host lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "plugins/jobs/records.h"
#include "plugins/runtime/host_calls.h"

namespace zar::plugins {

class JobsHost;
class jobRunner;

inline constexpr size_t kMaxJobEvents = 256;
inline constexpr int64_t kMaxJobLogEvents = 64;
inline constexpr size_t kMaxJobLogBytes = 4096;

struct JobEvent {
  int64_t Seq = 0;
  base::Time At;
  std::string Kind;  // "progress", "log", "terminal"
  std::string Stage;
  int64_t UnitIndex = 0;
  int64_t Completed = 0;
  int64_t Total = 0;
  std::string Level;
  std::string Message;
  std::string State;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("seq", &JobEvent::Seq), json::Field("at", &JobEvent::At),
                        json::Field("kind", &JobEvent::Kind), json::Field("stage", &JobEvent::Stage, json::OmitEmpty),
                        json::Field("unit_index", &JobEvent::UnitIndex, json::OmitEmpty),
                        json::Field("completed", &JobEvent::Completed, json::OmitEmpty),
                        json::Field("total", &JobEvent::Total, json::OmitEmpty),
                        json::Field("level", &JobEvent::Level, json::OmitEmpty),
                        json::Field("message", &JobEvent::Message, json::OmitEmpty),
                        json::Field("state", &JobEvent::State, json::OmitEmpty));
  }
};

struct JobWatchResult {
  PluginJob Job;
  std::vector<JobEvent> Events;  // [] when there are none
  int64_t After = 0;
  bool Done = false;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("job", &JobWatchResult::Job), json::Field("events", &JobWatchResult::Events),
                        json::Field("after", &JobWatchResult::After), json::Field("done", &JobWatchResult::Done));
  }
};

// One job's history.
struct jobEventBuffer {
  std::deque<JobEvent> events;  // oldest first, at most kMaxJobEvents
  int64_t nextSeq = 0;
  base::Time lastProgressAt;  // of the last progress event kept; zero at first
  int64_t logCount = 0;       // log events kept, at most kMaxJobLogEvents
};

class jobEventHub {
 public:
  std::mutex mu;  // over jobs and every buffer
  std::map<std::string, jobEventBuffer> jobs;  // a buffer lives as long as the hub
};

}  // namespace zar::plugins

namespace zar::plugins::jobs {

// The publishers of the runner and the terminal notification; each looks up its grants
// first and silently drops what the grants, the spacing or the limits exclude.
void publishJobProgress(const runtime::GrantReader& grants, jobRunner& runner, std::string_view job_id,
                        std::string_view plugin_id, std::string_view content_digest, std::string_view stage,
                        int64_t unit_index, int64_t completed, int64_t total);
void publishJobLog(const runtime::GrantReader& grants, jobRunner& runner, std::string_view job_id,
                   std::string_view plugin_id, std::string_view content_digest, std::string_view level,
                   std::string_view message);
void publishJobTerminal(const runtime::GrantReader& grants, jobRunner& runner, std::string_view job_id,
                        std::string_view plugin_id, std::string_view content_digest, std::string_view state,
                        std::string_view stage, int64_t completed, int64_t total);

// The job as the jobs file holds it, its retained events from after on (a negative
// cursor is 0), the next cursor and whether the job is terminal. Never waits.
Result<JobWatchResult> PluginJobWatch(JobsHost* host, const base::Context& ctx, std::string_view job_id, int64_t after);

}  // namespace zar::plugins::jobs
