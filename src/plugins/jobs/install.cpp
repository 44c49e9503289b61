#include "plugins/jobs/install.h"

#include <mutex>

#include "plugins/host/hooks.h"
#include "plugins/host/jobs_host.h"
#include "plugins/jobs/job_requests.h"
#include "plugins/jobs/runner.h"
#include "plugins/jobs/submit.h"

namespace zar::plugins::jobs {
namespace {

// Answers the job calls and hands every other call to the hooks installed before.
// The host is held weakly, so the hooks it owns never keep it alive.
class PluginJobHooks : public ForwardingLifecycleHooks {
 public:
  PluginJobHooks(std::weak_ptr<JobsHost> host, std::shared_ptr<LifecycleHooks> inner)
      : ForwardingLifecycleHooks(std::move(inner)), host_(std::move(host)) {}

  Status CancelPluginJobsForPlugin(std::string_view plugin_id) override {
    std::shared_ptr<JobsHost> h = host_.lock();
    return h ? jobs::CancelPluginJobsForPlugin(h.get(), plugin_id) : Status{};
  }
  Status StopJobRunnerContext(const base::Context& ctx) override {
    std::shared_ptr<JobsHost> h = host_.lock();
    return h ? CloseJobRunner(h.get(), ctx) : Status{};
  }
  Result<std::string> augmentActionResultWithJobSubmit(const base::Context& ctx, std::string_view plugin_id,
                                                       std::string_view content_digest, std::string_view,
                                                       std::string_view input, std::string_view result) override {
    return jobs::augmentActionResultWithJobSubmit(host_.lock().get(), ctx, input, result, plugin_id, content_digest);
  }
  Result<std::string> augmentEventResultWithJobSubmit(const base::Context& ctx, std::string_view plugin_id,
                                                      std::string_view content_digest,
                                                      std::string_view result) override {
    return jobs::augmentEventResultWithJobSubmit(host_.lock().get(), ctx, result, plugin_id, content_digest);
  }

 private:
  std::weak_ptr<JobsHost> host_;
};

}  // namespace

void InstallPluginJobs(const std::shared_ptr<JobsHost>& host) {
  if (host) host->SetLifecycleHooks(std::make_shared<PluginJobHooks>(host, host->CurrentLifecycleHooks()));
}

}  // namespace zar::plugins::jobs
