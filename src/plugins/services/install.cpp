// How a host gets its service scheduler: made on first use and kept by the host, the
// serve run's start and stop, and the hooks that tell it of plugins enabled and disabled.
#include <memory>

#include "plugins/host/hooks.h"
#include "plugins/host/services_host.h"
#include "plugins/services/call.h"
#include "plugins/services/scheduler.h"

namespace zar::plugins::services {

std::shared_ptr<serviceScheduler> ensureServiceScheduler(ServicesHost& host,
                                                         std::shared_ptr<ServiceClock> clock) {
  base::MutexLock lock(host.Mutex());
  if (!host.Scheduler()) {
    host.Scheduler() = std::make_shared<serviceScheduler>(ServiceParts{host, host}, std::move(clock));
  }
  return host.Scheduler();
}

void StartServiceScheduler(ServicesHost* host, const base::Context& ctx) {
  if (host) ensureServiceScheduler(*host)->start(ctx);
}

void StopServiceScheduler(ServicesHost* host, const base::Context& ctx) {
  if (host) ensureServiceScheduler(*host)->stop(ctx);
}

void OnServiceSchedulerPluginEnabled(ServicesHost* host, const base::Context& ctx,
                                     std::string_view plugin_id) {
  if (host) ensureServiceScheduler(*host)->pluginEnabled(ctx, plugin_id);
}

void OnServiceSchedulerPluginDisabled(ServicesHost* host, const base::Context& ctx, std::string_view plugin_id,
                                      std::string_view reason) {
  if (host) ensureServiceScheduler(*host)->pluginDisabled(ctx, plugin_id, reason);
}

namespace {

// Answers the scheduler's calls and hands every other call to the hooks installed
// before. The host is held weakly, so the hooks it owns never keep it alive.
class serviceSchedulerHooks : public ForwardingLifecycleHooks {
 public:
  serviceSchedulerHooks(std::weak_ptr<ServicesHost> host, std::shared_ptr<LifecycleHooks> inner)
      : ForwardingLifecycleHooks(std::move(inner)), host_(std::move(host)) {}

  void OnServiceSchedulerPluginEnabled(const base::Context& ctx, std::string_view plugin_id) override {
    if (std::shared_ptr<ServicesHost> h = host_.lock()) {
      services::OnServiceSchedulerPluginEnabled(h.get(), ctx, plugin_id);
    }
  }
  void OnServiceSchedulerPluginDisabled(const base::Context& ctx, std::string_view plugin_id,
                                        std::string_view reason) override {
    if (std::shared_ptr<ServicesHost> h = host_.lock()) {
      services::OnServiceSchedulerPluginDisabled(h.get(), ctx, plugin_id, reason);
    }
  }
  void StopServiceScheduler(const base::Context& ctx) override {
    if (std::shared_ptr<ServicesHost> h = host_.lock()) services::StopServiceScheduler(h.get(), ctx);
  }

 private:
  std::weak_ptr<ServicesHost> host_;
};

}  // namespace

void InstallServiceScheduler(const std::shared_ptr<ServicesHost>& host, std::shared_ptr<ServiceClock> clock) {
  if (!host) return;
  ensureServiceScheduler(*host, std::move(clock));
  host->SetLifecycleHooks(std::make_shared<serviceSchedulerHooks>(host, host->CurrentLifecycleHooks()));
}

}  // namespace zar::plugins::services
