// Project event dispatch: the "file.indexed" batch between two flushes, the depth and
// per-root delivery limits, and the calls of every receiver one after another on the
// producer's own thread. Nothing is queued and nothing is reported back. The batch and
// the delivery counters are the host's, under its leaf lock eventMu, which is never
// held during a call; the callers must not hold mu.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "plugins/events/contributions.h"
#include "plugins/host/hooks.h"

namespace zar::plugins {
class EventsHost;  // plugins/host/events_host.h
struct HostEvents;
}

namespace zar::plugins::events {

inline constexpr int64_t kMaxEventDepth = 4;
inline constexpr int64_t kMaxDeliveriesPerRoot = 64;
inline constexpr size_t kMaxIndexedPaths = 64;

// Performs one delivery; its outcome is not used. Empty means invokeEvent.
using EventDeliverer =
    std::function<void(const base::Context& ctx, const EventContribution& receiver, const ProjectEvent& event)>;

// "file.indexed" joins the pending batch; any other event is dispatched at once.
void EnqueueProjectEvent(EventsHost* host, const base::Context& ctx, const ProjectEvent& event,
                         const EventDeliverer& deliver = {});
// The pending batch, when it holds a path, as one new root event, dispatched.
void PluginFlushProjectEvents(EventsHost* host, const base::Context& ctx, const EventDeliverer& deliver = {});
// Delivers the event to its receivers now.
void PluginDispatchProjectEvent(EventsHost* host, const base::Context& ctx, const ProjectEvent& event,
                                const EventDeliverer& deliver = {});

// The batch operations; host_events.mu must be held.
void coalesceFileIndexedLocked(HostEvents& host_events, const ProjectEvent& event);
std::optional<ProjectEvent> takeCoalescedFileIndexedLocked(HostEvents& host_events);
// existing then incoming, trimmed, blank and repeated ones dropped, at most 64.
std::vector<std::string> mergeIndexedPaths(const std::vector<std::string>& existing,
                                           const std::vector<std::string>& incoming);
// One more delivery for the trimmed root id, unless 64 were already granted.
bool reserveEventDelivery(HostEvents& host_events, std::string_view root_event_id);
// Whether the event came from the plugin, or is a lifecycle event about it.
bool eventSelfOriginSuppressed(std::string_view plugin_id, const ProjectEvent& event);
bool eventLifecycleSelfSuppressed(std::string_view plugin_id, const ProjectEvent& event);

// Points the host's project-event seam (Host::EnqueueProjectEvent, the lifecycle events)
// at this dispatcher. The host is held weakly, so it can still be freed.
void InstallProjectEvents(const std::shared_ptr<EventsHost>& host);

}  // namespace zar::plugins::events
