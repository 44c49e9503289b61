#include "plugins/state/host_calls.h"

namespace zar::plugins::state {

using runtime::HostCallRequest;

Status RegisterHostCalls(const StateParts& parts, runtime::HostCallTable& table) {
  return table.Register("plugin.state", [parts](const HostCallRequest& c) {
    return dispatchPluginStateHostCall(parts, c.ctx, c.PluginID, c.ContentDigest, c.Operation, c.Request);
  });
}

}  // namespace zar::plugins::state
