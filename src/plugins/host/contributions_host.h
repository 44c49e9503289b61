// What the contributions room asks of the plugin host beyond its calls into guests: the
// state it keeps on the host under the host lock (the browser-bridge coordinator, the
// contributions view, the capability selections and the executable registry), the
// adoption of a registry it read anew, the installation of its lifecycle hooks, and what
// the browser bridge reads and runs. The host implements it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "plugins/host/contribution_calls.h"
#include "plugins/host/hooks.h"
#include "plugins/host/registry.h"

namespace zar::plugins {

// What the contributions room (contrib/) keeps on a host, under mu: the browser-bridge
// coordinator (created once through bridgeOnce), the contributions view, the capability
// selections, and the executable registry with the registry etag it was built from
// (rebuilt when the etag moves, emptied by dropRuntimeCachesLocked).
struct HostContributions {
  std::shared_ptr<bridgeCoordinator> bridge;
  std::once_flag bridgeOnce;
  std::shared_ptr<const ContributionsSnapshot> contributionsCache;
  std::shared_ptr<CapabilitySelectorFile> capabilitySelector;
  std::string execRegETag;
  std::shared_ptr<const ExecutableRegistry> execRegCache;
};

class ContributionsHost : public ContributionCalls {
 public:
  // What contrib/ keeps on the host; guarded by the host lock.
  virtual HostContributions& Contributions() = 0;
  // A registry the caller read or saved becomes the host's copy. Expects the lock held.
  virtual void AdoptRegistryLocked(RegistryFile saved) REQUIRES(Mutex()) = 0;
  // Installs hooks over those installed now (CurrentLifecycleHooks); null puts back the
  // base that does nothing.
  virtual void SetLifecycleHooks(std::shared_ptr<LifecycleHooks> v) = 0;
  // For the browser bridge: the members of the stored archive of the plugin's active
  // release, and one whole invocation with the host's checks of the release first.
  virtual Result<std::string> PluginReadMember(std::string_view id, std::string_view content_digest,
                                               std::string_view member) const = 0;
  virtual Result<std::vector<std::string>> PluginListArchiveMembers(std::string_view id,
                                                                    std::string_view content_digest,
                                                                    std::string_view prefix) const = 0;
  virtual Result<std::string> invokePrepare(const base::Context& ctx, std::string_view id,
                                            std::string_view content_digest, std::string_view operation,
                                            std::string_view input) = 0;
};

}  // namespace zar::plugins
