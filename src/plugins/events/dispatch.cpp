#include "plugins/events/dispatch.h"

#include <algorithm>
#include <mutex>

#include "base/unicode.h"
#include "plugins/events/call.h"
#include "plugins/events/project_event.h"
#include "plugins/host/events_host.h"

namespace zar::plugins::events {
namespace {

std::vector<std::string> payloadPaths(const AnyMap& payload) {
  std::vector<std::string> out;
  auto it = payload.find("paths");
  if (it == payload.end() || !it->second.IsArray()) return out;
  for (const json::Value& v : it->second.Elements()) {
    if (v.IsString() && !v.AsString().empty()) out.push_back(v.AsString());
  }
  return out;
}

std::string payloadText(const std::optional<AnyMap>& payload, const std::string& key) {
  if (!payload) return {};
  auto it = payload->find(key);
  return it != payload->end() && it->second.IsString() ? it->second.AsString() : std::string();
}

class ProjectEventHooks : public LifecycleHooks {
 public:
  explicit ProjectEventHooks(std::weak_ptr<EventsHost> host) : host_(std::move(host)) {}
  void EnqueueProjectEvent(const base::Context& ctx, const ProjectEvent& event) override {
    if (std::shared_ptr<EventsHost> h = host_.lock()) events::EnqueueProjectEvent(h.get(), ctx, event);
  }

 private:
  std::weak_ptr<EventsHost> host_;
};

}  // namespace

std::vector<std::string> mergeIndexedPaths(const std::vector<std::string>& existing,
                                           const std::vector<std::string>& incoming) {
  std::vector<std::string> out;
  auto add = [&out](const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
      if (out.size() >= kMaxIndexedPaths) return;
      std::string trimmed(base::TrimUnicodeSpace(p));
      if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
      out.push_back(std::move(trimmed));
    }
  };
  add(existing);
  add(incoming);
  return out;
}

void coalesceFileIndexedLocked(HostEvents& host_events, const ProjectEvent& event) {
  std::optional<FileIndexedBatch>& pending = host_events.fileIndexedBatch;
  FileIndexedBatch& batch = pending ? *pending : pending.emplace();
  std::string reason = payloadText(event.Payload, "reason");
  if (!reason.empty() && batch.Reason.empty()) batch.Reason = reason;
  std::string scanned = payloadText(event.Payload, "scannedAt");
  if (!scanned.empty()) batch.ScannedAt = scanned;
  batch.Paths = mergeIndexedPaths(batch.Paths, event.Payload ? payloadPaths(*event.Payload) : std::vector<std::string>());
}

std::optional<ProjectEvent> takeCoalescedFileIndexedLocked(HostEvents& host_events) {
  std::optional<FileIndexedBatch> batch = std::move(host_events.fileIndexedBatch);
  host_events.fileIndexedBatch.reset();
  if (!batch || batch->Paths.empty()) return std::nullopt;
  AnyMap payload;
  payload.emplace("reason", json::Value(batch->Reason));
  json::Value paths = json::Value::MakeArray();
  for (const std::string& p : batch->Paths) paths.Push(json::Value(p));
  payload.emplace("paths", std::move(paths));
  if (!batch->ScannedAt.empty()) payload.emplace("scannedAt", json::Value(batch->ScannedAt));
  return NewRootProjectEvent("file.indexed", std::move(payload));
}

bool reserveEventDelivery(HostEvents& host_events, std::string_view root_event_id) {
  std::string root(base::TrimUnicodeSpace(root_event_id));
  std::lock_guard lock(host_events.mu);
  int64_t& count = host_events.deliveries[root];
  if (count >= kMaxDeliveriesPerRoot) return false;
  ++count;
  return true;
}

bool eventSelfOriginSuppressed(std::string_view plugin_id, const ProjectEvent& event) {
  std::string_view origin = base::TrimUnicodeSpace(event.OriginPluginID);
  return !origin.empty() && origin == base::TrimUnicodeSpace(plugin_id);
}

bool eventLifecycleSelfSuppressed(std::string_view plugin_id, const ProjectEvent& event) {
  if (event.Class != "plugin.enabled" && event.Class != "plugin.disabled") return false;
  std::string about = payloadText(event.Payload, "plugin_id");
  std::string_view trimmed = base::TrimUnicodeSpace(about);
  return !trimmed.empty() && trimmed == base::TrimUnicodeSpace(plugin_id);
}

void EnqueueProjectEvent(EventsHost* host, const base::Context& ctx, const ProjectEvent& event,
                         const EventDeliverer& deliver) {
  if (!host) return;
  // Produced by work inside a chain (a job's writes): told as that chain's, at once, so
  // it joins no other root's batch.
  if (const EventChain* chain = ChainedEventScope::Current()) {
    // Held for the dispatch too, so a counter never outlives every holder of its root.
    const EventChain held = *chain;
    holdEventRoot(host->Events(), held.RootEventID);
    PluginDispatchProjectEvent(host, ctx, NewDerivedProjectEvent(held, event.Class, event.Payload), deliver);
    releaseEventRoot(host->Events(), held.RootEventID);
    return;
  }
  if (event.Class == "file.indexed") {
    std::lock_guard lock(host->Events().mu);
    coalesceFileIndexedLocked(host->Events(), event);
    return;
  }
  PluginDispatchProjectEvent(host, ctx, event, deliver);
}

void PluginFlushProjectEvents(EventsHost* host, const base::Context& ctx, const EventDeliverer& deliver) {
  if (!host) return;
  std::optional<ProjectEvent> event;
  {
    std::lock_guard lock(host->Events().mu);
    event = takeCoalescedFileIndexedLocked(host->Events());
  }
  if (event) PluginDispatchProjectEvent(host, ctx, *event, deliver);
}

void PluginDispatchProjectEvent(EventsHost* host, const base::Context& ctx, const ProjectEvent& event,
                                const EventDeliverer& deliver) {
  if (!host || !isProjectEventClass(event.Class) || event.Depth > kMaxEventDepth) return;
  std::string root(base::TrimUnicodeSpace(event.RootEventID));
  if (root.empty()) return;
  const bool own_root = event.Depth == 0 && base::TrimUnicodeSpace(event.EventID) == root;
  if (own_root) holdEventRoot(host->Events(), root);
  Result<std::vector<EventContribution>> receivers = EventContributionsForEvent(host, event);
  // What the receivers do is not the work of a chain this thread may be in: the jobs
  // they ask for carry chains of their own.
  ChainedEventScope unchained(nullptr);
  if (receivers) {
    for (const EventContribution& r : *receivers) {
      if (eventSelfOriginSuppressed(r.PluginID, event) || eventLifecycleSelfSuppressed(r.PluginID, event)) continue;
      if (!reserveEventDelivery(host->Events(), root)) break;
      if (deliver) {
        deliver(ctx, r, event);
      } else {
        (void)invokeEvent(*host, ctx, r, event);  // a failed delivery never stops the others
      }
    }
  }
  // Further events of a chain come only from its root's own dispatch and from the jobs
  // its handlers asked for; once both are over the counter goes, so the table does not
  // grow for the life of the host.
  if (own_root) releaseEventRoot(host->Events(), root);
}

void InstallProjectEvents(const std::shared_ptr<EventsHost>& host) {
  if (host) host->SetLifecycleHooks(std::make_shared<ProjectEventHooks>(host));
}

}  // namespace zar::plugins::events
