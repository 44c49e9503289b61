#include "plugins/jobs/install.h"

#include <mutex>

#include "plugins/host/hooks.h"
#include "plugins/host/host.h"
#include "plugins/jobs/runner.h"
#include "plugins/jobs/submit.h"

namespace zar::plugins::jobs {
namespace {

// Answers the job calls and hands every other call to the hooks installed before.
// The host is held weakly, so the hooks it owns never keep it alive.
class PluginJobHooks : public LifecycleHooks {
 public:
  PluginJobHooks(std::weak_ptr<Host> host, std::shared_ptr<LifecycleHooks> inner)
      : host_(std::move(host)), inner_(std::move(inner)) {}

  Status CancelPluginJobsForPlugin(std::string_view plugin_id) override {
    std::shared_ptr<Host> h = host_.lock();
    return h ? jobs::CancelPluginJobsForPlugin(h.get(), plugin_id) : Status{};
  }
  Status StopJobRunnerContext(const base::Context& ctx) override {
    std::shared_ptr<Host> h = host_.lock();
    return h ? CloseJobRunner(h.get(), ctx) : Status{};
  }

  void EnqueueProjectEvent(const base::Context& ctx, const ProjectEvent& event) override {
    inner_->EnqueueProjectEvent(ctx, event);
  }
  void OnServiceSchedulerPluginEnabled(const base::Context& ctx, std::string_view plugin_id) override {
    inner_->OnServiceSchedulerPluginEnabled(ctx, plugin_id);
  }
  void OnServiceSchedulerPluginDisabled(const base::Context& ctx, std::string_view plugin_id,
                                        std::string_view reason) override {
    inner_->OnServiceSchedulerPluginDisabled(ctx, plugin_id, reason);
  }
  void WarmPackageRuntimeForPlugin(std::string_view plugin_id, std::string_view content_digest) override {
    inner_->WarmPackageRuntimeForPlugin(plugin_id, content_digest);
  }
  Result<std::vector<std::string>> pluginSearchPaths(std::string_view plugin_id,
                                                     std::string_view content_digest) override {
    return inner_->pluginSearchPaths(plugin_id, content_digest);
  }
  Status refreshSearchPaths(const base::Context& ctx, const std::vector<std::string>& paths) override {
    return inner_->refreshSearchPaths(ctx, paths);
  }
  void StopServiceScheduler(const base::Context& ctx) override { inner_->StopServiceScheduler(ctx); }
  Result<std::string> augmentActionResultWithJobSubmit(const base::Context& ctx, std::string_view plugin_id,
                                                       std::string_view content_digest, std::string_view action_id,
                                                       std::string_view input, std::string_view result) override {
    return inner_->augmentActionResultWithJobSubmit(ctx, plugin_id, content_digest, action_id, input, result);
  }

 private:
  std::weak_ptr<Host> host_;
  std::shared_ptr<LifecycleHooks> inner_;
};

}  // namespace

void InstallPluginJobs(const std::shared_ptr<Host>& host) {
  if (!host) return;
  std::shared_ptr<LifecycleHooks> before;
  {
    std::lock_guard lock(host->mu);
    before = host->hooks;
  }
  host->SetLifecycleHooks(std::make_shared<PluginJobHooks>(host, std::move(before)));
}

}  // namespace zar::plugins::jobs
