#include "plugins/state/host_calls.h"

#include "plugins/host/host.h"
#include "plugins/state/hostcall.h"

namespace zar::plugins::state {

using runtime::HostCallRequest;

Status RegisterHostCalls(Host& host, runtime::HostCallTable& table) {
  StateParts parts{host, host, host.StateStore()};
  return table.Register("plugin.state", [parts](const HostCallRequest& c) {
    return dispatchPluginStateHostCall(parts, c.ctx, c.PluginID, c.ContentDigest, c.Operation, c.Request);
  });
}

}  // namespace zar::plugins::state
