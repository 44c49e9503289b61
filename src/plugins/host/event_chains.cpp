#include "plugins/host/event_chains.h"

#include <mutex>

#include "base/unicode.h"

namespace zar::plugins {
namespace {

thread_local const EventChain* currentChain = nullptr;

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

void releaseLocked(HostEvents& events, const std::string& root) {
  auto it = events.rootHolds.find(root);
  if (it != events.rootHolds.end() && --it->second > 0) return;
  if (it != events.rootHolds.end()) events.rootHolds.erase(it);
  events.deliveries.erase(root);
}

}  // namespace

std::optional<EventChain> handledEventChain(const base::Context& ctx) {
  const EventChain* chain = ctx.Value<EventChain>(kHandledEventChain);
  if (!chain || trimmed(chain->RootEventID).empty()) return std::nullopt;
  return *chain;
}

ProjectEvent NewDerivedProjectEvent(const EventChain& chain, std::string_view cls, std::optional<AnyMap> payload) {
  ProjectEvent ev = NewRootProjectEvent(cls, {});
  ev.Payload = std::move(payload);
  ev.RootEventID = chain.RootEventID;
  ev.Depth = chain.Depth + 1;
  ev.OriginPluginID = chain.OriginPluginID;
  return ev;
}

ChainedEventScope::ChainedEventScope(const EventChain* chain) : previous_(currentChain) { currentChain = chain; }
ChainedEventScope::~ChainedEventScope() { currentChain = previous_; }
const EventChain* ChainedEventScope::Current() { return currentChain; }

void holdEventRoot(HostEvents& events, std::string_view root_event_id) {
  std::string root = trimmed(root_event_id);
  if (root.empty()) return;
  std::lock_guard lock(events.mu);
  ++events.rootHolds[root];
}

void releaseEventRoot(HostEvents& events, std::string_view root_event_id) {
  std::string root = trimmed(root_event_id);
  if (root.empty()) return;
  std::lock_guard lock(events.mu);
  releaseLocked(events, root);
}

void rememberJobEventChain(HostEvents& events, std::string_view job_id, const EventChain& chain) {
  std::string root = trimmed(chain.RootEventID);
  if (root.empty() || job_id.empty()) return;
  std::lock_guard lock(events.mu);
  auto [it, added] = events.jobChains.emplace(std::string(job_id), chain);
  if (added) ++events.rootHolds[root];
}

std::optional<EventChain> jobEventChain(HostEvents& events, std::string_view job_id) {
  std::lock_guard lock(events.mu);
  auto it = events.jobChains.find(std::string(job_id));
  if (it == events.jobChains.end()) return std::nullopt;
  return it->second;
}

void forgetJobEventChain(HostEvents& events, std::string_view job_id) {
  std::lock_guard lock(events.mu);
  auto it = events.jobChains.find(std::string(job_id));
  if (it == events.jobChains.end()) return;
  std::string root = trimmed(it->second.RootEventID);
  events.jobChains.erase(it);
  releaseLocked(events, root);
}

}  // namespace zar::plugins
