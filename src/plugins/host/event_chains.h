// Event chains through plugin jobs. A job that an event handler asks for continues the
// chain of the event it answered: its artifact writes and its end reach the plugins as
// derived events (the same root, one level deeper, the job's plugin as origin), so the
// depth limit, the per-root delivery budget and self-suppression hold across jobs as
// they do across direct deliveries. What a job carries is kept in memory only; a job
// resumed by another process starts fresh roots.
//
// What the host keeps for this (HostEvents) is under its own leaf lock, which every
// function here takes itself.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "plugins/host/hooks.h"

namespace zar::plugins {

// Where a piece of work stands in an event chain: the root event's id, the depth of the
// event that led to it and the plugin whose work it is.
struct EventChain {
  std::string RootEventID;
  int64_t Depth = 0;
  std::string OriginPluginID;
};

// What project events keep on a host (events/ and the functions below), all under its
// own leaf lock mu.
struct HostEvents {
  std::mutex mu;
  std::map<std::string, int64_t> deliveries;  // deliveries per root event id
  std::map<std::string, int64_t> rootHolds;   // per root: its own dispatch and the active jobs carrying it
  std::map<std::string, EventChain> jobChains;  // job id -> the chain an event handler's job continues
  std::optional<FileIndexedBatch> fileIndexedBatch;  // "file.indexed" events until the next flush
};

// The chain of the event a handler is answering, set on the context of its call, so
// the job it asks for is submitted inside that chain. An empty root means none.
inline const base::ContextKey kHandledEventChain{"plugin.handled-event-chain"};
// The chain ctx carries, when it carries one with a root.
std::optional<EventChain> handledEventChain(const base::Context& ctx);

// A new event of cls continuing chain: a fresh event id, chain's root, one level
// deeper, chain's plugin as origin, now as its time.
ProjectEvent NewDerivedProjectEvent(const EventChain& chain, std::string_view cls, std::optional<AnyMap> payload);

// While alive, every project event this thread hands to the event dispatcher is
// dispatched as derived from chain, at once and never joined to a pending batch. The
// engine reports the index changes of a write on the writing thread, so a job's writes
// made inside the scope are told as its chain's. Scopes nest; a null chain stands for
// none, so what happens inside it starts fresh roots.
class ChainedEventScope {
 public:
  explicit ChainedEventScope(const EventChain* chain);
  ~ChainedEventScope();
  ChainedEventScope(const ChainedEventScope&) = delete;
  ChainedEventScope& operator=(const ChainedEventScope&) = delete;
  // The innermost chain of this thread; null outside every scope.
  static const EventChain* Current();

 private:
  const EventChain* previous_;
};

// A root's delivery counter lives while anything holds it: the root's own dispatch and
// each active job carrying it. The last release drops the counter.
void holdEventRoot(HostEvents& events, std::string_view root_event_id);
void releaseEventRoot(HostEvents& events, std::string_view root_event_id);

// Remembers that the job continues chain (holding its root); a job already remembered
// keeps its first chain.
void rememberJobEventChain(HostEvents& events, std::string_view job_id, const EventChain& chain);
// The chain of the job, when it has one.
std::optional<EventChain> jobEventChain(HostEvents& events, std::string_view job_id);
// Forgets the job's chain and releases its root; a job without one changes nothing.
void forgetJobEventChain(HostEvents& events, std::string_view job_id);

}  // namespace zar::plugins
