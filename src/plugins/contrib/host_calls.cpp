#include "plugins/contrib/host_calls.h"

#include "plugins/contrib/capabilities.h"

namespace zar::plugins::contrib {

using runtime::HostCallRequest;

Status RegisterHostCalls(ContributionsHost& host, runtime::HostCallTable& table) {
  return table.Register("project.capabilities", [&host](const HostCallRequest& c) {
    return dispatchProjectCapabilitiesHostCall(host, c.ctx, c.Operation, c.Request);
  });
}

}  // namespace zar::plugins::contrib
