#include "plugins/state/host_calls.h"

#include "plugins/host/host.h"
#include "plugins/state/hostcall.h"

namespace zar::plugins::state {

using runtime::HostCallRequest;

Status RegisterHostCalls(Host& host, runtime::HostCallTable& table) {
  return table.Register("plugin.state", [&host](const HostCallRequest& c) {
    return dispatchPluginStateHostCall(host, c.ctx, c.PluginID, c.ContentDigest, c.Operation, c.Request);
  });
}

}  // namespace zar::plugins::state
