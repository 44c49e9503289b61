// The host's seams towards events, services, jobs, package runtimes and search text,
// and the index purges of plugin results.
#include "plugins/host/hooks.h"

#include <cctype>
#include <map>
#include <mutex>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "files/index/store.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"

namespace zar::plugins {

ProjectEvent NewRootProjectEvent(std::string_view event_class, AnyMap payload) {
  ProjectEvent ev;
  ev.Schema = "zar.plugin.project-event/v1";
  // A random source that fails leaves the id empty: an event is still delivered, and
  // its receivers see a missing id rather than a made-up one.
  if (Result<std::string> id = base::NewUlid(); id) ev.EventID = *id;
  ev.RootEventID = ev.EventID;
  ev.Class = std::string(event_class);
  ev.OccurredAt = base::FormatRfc3339Nano(base::Time::Now());
  ev.Payload = std::move(payload);
  return ev;
}

namespace {

struct slotCache {
  std::mutex mu;
  std::map<std::string, PackageRuntimeSlot> slots;
};

slotCache& slots() {
  static slotCache cache;
  return cache;
}

std::string slotKey(std::string_view key) {
  std::string k(base::TrimUnicodeSpace(key));
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// The project's file index, or null when the project has none yet: a purge has no rows
// to remove then, and must not create the index as a side effect.
Result<std::shared_ptr<files::Store>> openIndex(std::string_view root) {
  std::string path = FileIndexPath(root);
  if (!base::Exists(path)) return std::shared_ptr<files::Store>();
  return files::Store::Open(path);
}

template <class Fn>
Status withIndex(std::string_view root, Fn&& fn) {
  std::shared_ptr<files::Store> store = ZAR_TRY(openIndex(root));
  if (!store) return {};
  Status st = fn(*store);
  Status closed = store->Close();
  if (!st) return st;
  return closed;
}

}  // namespace

std::optional<PackageRuntimeSlot> cachedPackageRuntimeSlot(std::string_view key) {
  slotCache& c = slots();
  std::lock_guard lock(c.mu);
  auto it = c.slots.find(slotKey(key));
  if (it == c.slots.end()) return std::nullopt;
  return it->second;
}

void cachePackageRuntimeSlot(std::string_view key, const PackageRuntimeSlot& slot) {
  slotCache& c = slots();
  std::lock_guard lock(c.mu);
  c.slots[slotKey(key)] = slot;
}

void dropPackageRuntimeSlots() {
  slotCache& c = slots();
  std::lock_guard lock(c.mu);
  c.slots.clear();
}

// Until their subsystems install their own hooks, these do nothing and answer empty.
void LifecycleHooks::EnqueueProjectEvent(const base::Context&, const ProjectEvent&) {}
void LifecycleHooks::OnServiceSchedulerPluginEnabled(const base::Context&, std::string_view) {}
void LifecycleHooks::OnServiceSchedulerPluginDisabled(const base::Context&, std::string_view, std::string_view) {}
Status LifecycleHooks::CancelPluginJobsForPlugin(std::string_view) { return {}; }
void LifecycleHooks::WarmPackageRuntimeForPlugin(std::string_view, std::string_view) {}
Result<std::vector<std::string>> LifecycleHooks::pluginSearchPaths(std::string_view, std::string_view) {
  return std::vector<std::string>();
}
Status LifecycleHooks::refreshSearchPaths(const base::Context&, const std::vector<std::string>&) { return {}; }
Status LifecycleHooks::StopJobRunnerContext(const base::Context&) { return {}; }
void LifecycleHooks::StopServiceScheduler(const base::Context&) {}
Result<std::string> LifecycleHooks::augmentActionResultWithJobSubmit(const base::Context&, std::string_view,
                                                                     std::string_view, std::string_view,
                                                                     std::string_view, std::string_view result) {
  return std::string(result);
}

Result<std::string> LifecycleHooks::augmentEventResultWithJobSubmit(const base::Context&, std::string_view,
                                                                    std::string_view, std::string_view result) {
  return std::string(result);
}

ForwardingLifecycleHooks::ForwardingLifecycleHooks(std::shared_ptr<LifecycleHooks> inner)
    : inner_(inner ? std::move(inner) : std::make_shared<LifecycleHooks>()) {}
void ForwardingLifecycleHooks::EnqueueProjectEvent(const base::Context& ctx, const ProjectEvent& event) {
  inner_->EnqueueProjectEvent(ctx, event);
}
void ForwardingLifecycleHooks::OnServiceSchedulerPluginEnabled(const base::Context& ctx, std::string_view plugin_id) {
  inner_->OnServiceSchedulerPluginEnabled(ctx, plugin_id);
}
void ForwardingLifecycleHooks::OnServiceSchedulerPluginDisabled(const base::Context& ctx, std::string_view plugin_id,
                                                                std::string_view reason) {
  inner_->OnServiceSchedulerPluginDisabled(ctx, plugin_id, reason);
}
Status ForwardingLifecycleHooks::CancelPluginJobsForPlugin(std::string_view plugin_id) {
  return inner_->CancelPluginJobsForPlugin(plugin_id);
}
void ForwardingLifecycleHooks::WarmPackageRuntimeForPlugin(std::string_view plugin_id,
                                                           std::string_view content_digest) {
  inner_->WarmPackageRuntimeForPlugin(plugin_id, content_digest);
}
Result<std::vector<std::string>> ForwardingLifecycleHooks::pluginSearchPaths(std::string_view plugin_id,
                                                                             std::string_view content_digest) {
  return inner_->pluginSearchPaths(plugin_id, content_digest);
}
Status ForwardingLifecycleHooks::refreshSearchPaths(const base::Context& ctx, const std::vector<std::string>& paths) {
  return inner_->refreshSearchPaths(ctx, paths);
}
Status ForwardingLifecycleHooks::StopJobRunnerContext(const base::Context& ctx) {
  return inner_->StopJobRunnerContext(ctx);
}
void ForwardingLifecycleHooks::StopServiceScheduler(const base::Context& ctx) { inner_->StopServiceScheduler(ctx); }
Result<std::string> ForwardingLifecycleHooks::augmentActionResultWithJobSubmit(
    const base::Context& ctx, std::string_view plugin_id, std::string_view content_digest, std::string_view action_id,
    std::string_view input, std::string_view result) {
  return inner_->augmentActionResultWithJobSubmit(ctx, plugin_id, content_digest, action_id, input, result);
}

Result<std::string> ForwardingLifecycleHooks::augmentEventResultWithJobSubmit(const base::Context& ctx,
                                                                              std::string_view plugin_id,
                                                                              std::string_view content_digest,
                                                                              std::string_view result) {
  return inner_->augmentEventResultWithJobSubmit(ctx, plugin_id, content_digest, result);
}

Status purgePluginInspectorPartition(std::string_view root, std::string_view plugin_id) {
  return withIndex(root, [&](files::Store& s) { return s.PurgePluginInspectorPlugin(plugin_id); });
}

Status purgeExecutableInspectPartition(std::string_view root, std::string_view plugin_id) {
  return withIndex(root, [&](files::Store& s) { return s.PurgeExecutableInspectPlugin(plugin_id); });
}

Status purgePluginInspectorOnDigestChange(std::string_view root, std::string_view plugin_id,
                                          std::string_view old_content_digest) {
  if (base::TrimUnicodeSpace(old_content_digest).empty()) return {};
  return withIndex(root,
                   [&](files::Store& s) { return s.PurgePluginInspectorDigest(plugin_id, old_content_digest); });
}

Status purgeExecutableInspectOnDigestChange(std::string_view root, std::string_view plugin_id,
                                            std::string_view old_content_digest) {
  if (base::TrimUnicodeSpace(old_content_digest).empty()) return {};
  return withIndex(root,
                   [&](files::Store& s) { return s.PurgeExecutableInspectDigest(plugin_id, old_content_digest); });
}

// ---- Host ----

void Host::SetLifecycleHooks(std::shared_ptr<LifecycleHooks> v) {
  base::MutexLock lock(mu);
  hooks = v ? std::move(v) : std::make_shared<LifecycleHooks>();
}

// The hooks are read under mu and called without it, so a replacement meanwhile never
// frees the object a call is still in.
std::shared_ptr<LifecycleHooks> Host::CurrentLifecycleHooks() const {
  base::MutexLock lock(mu);
  return hooks;
}

namespace {
std::shared_ptr<LifecycleHooks> lifecycleHooksOf(Host& h) { return h.CurrentLifecycleHooks(); }
}  // namespace

void Host::EnqueueProjectEvent(const base::Context& ctx, const ProjectEvent& event) {
  lifecycleHooksOf(*this)->EnqueueProjectEvent(ctx, event);
}
void Host::OnServiceSchedulerPluginEnabled(const base::Context& ctx, std::string_view id) {
  lifecycleHooksOf(*this)->OnServiceSchedulerPluginEnabled(ctx, id);
}
void Host::OnServiceSchedulerPluginDisabled(const base::Context& ctx, std::string_view id, std::string_view reason) {
  lifecycleHooksOf(*this)->OnServiceSchedulerPluginDisabled(ctx, id, reason.empty() ? "plugin.disable" : reason);
}
zar::Status Host::CancelPluginJobsForPlugin(std::string_view id) {
  return lifecycleHooksOf(*this)->CancelPluginJobsForPlugin(id);
}
void Host::WarmPackageRuntimeForPlugin(std::string_view id, std::string_view content_digest) {
  if (id.empty() || content_digest.empty()) return;
  lifecycleHooksOf(*this)->WarmPackageRuntimeForPlugin(id, content_digest);
}
Result<std::vector<std::string>> Host::pluginSearchPaths(std::string_view id, std::string_view content_digest) {
  return hooks->pluginSearchPaths(id, content_digest);  // mu is held by the caller
}
zar::Status Host::refreshSearchPaths(const base::Context& ctx, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  return lifecycleHooksOf(*this)->refreshSearchPaths(ctx, paths);
}

void Host::dropRuntimeCachesLocked() {
  dropPackageRuntimeSlots();
  contrib.execRegETag.clear();
  contrib.execRegCache.reset();
}

void Host::emitPluginLifecycleEvent(const base::Context& ctx, std::string_view event_class, std::string_view id,
                                    std::string_view content_digest) {
  AnyMap payload;
  payload.emplace("plugin_id", json::Value(id));
  payload.emplace("content_digest", json::Value(content_digest));
  EnqueueProjectEvent(ctx, NewRootProjectEvent(event_class, std::move(payload)));
}

}  // namespace zar::plugins
