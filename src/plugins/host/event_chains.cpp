#include "plugins/host/event_chains.h"

#include <mutex>

#include "base/unicode.h"
#include "plugins/host/host.h"

namespace zar::plugins {
namespace {

thread_local const EventChain* currentChain = nullptr;

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

void releaseLocked(Host& host, const std::string& root) {
  auto it = host.Events().rootHolds.find(root);
  if (it != host.Events().rootHolds.end() && --it->second > 0) return;
  if (it != host.Events().rootHolds.end()) host.Events().rootHolds.erase(it);
  host.Events().deliveries.erase(root);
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

void holdEventRoot(Host& host, std::string_view root_event_id) {
  std::string root = trimmed(root_event_id);
  if (root.empty()) return;
  std::lock_guard lock(host.Events().mu);
  ++host.Events().rootHolds[root];
}

void releaseEventRoot(Host& host, std::string_view root_event_id) {
  std::string root = trimmed(root_event_id);
  if (root.empty()) return;
  std::lock_guard lock(host.Events().mu);
  releaseLocked(host, root);
}

void rememberJobEventChain(Host& host, std::string_view job_id, const EventChain& chain) {
  std::string root = trimmed(chain.RootEventID);
  if (root.empty() || job_id.empty()) return;
  std::lock_guard lock(host.Events().mu);
  auto [it, added] = host.Events().jobChains.emplace(std::string(job_id), chain);
  if (added) ++host.Events().rootHolds[root];
}

std::optional<EventChain> jobEventChain(Host& host, std::string_view job_id) {
  std::lock_guard lock(host.Events().mu);
  auto it = host.Events().jobChains.find(std::string(job_id));
  if (it == host.Events().jobChains.end()) return std::nullopt;
  return it->second;
}

void forgetJobEventChain(Host& host, std::string_view job_id) {
  std::lock_guard lock(host.Events().mu);
  auto it = host.Events().jobChains.find(std::string(job_id));
  if (it == host.Events().jobChains.end()) return;
  std::string root = trimmed(it->second.RootEventID);
  host.Events().jobChains.erase(it);
  releaseLocked(host, root);
}

}  // namespace zar::plugins
