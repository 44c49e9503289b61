#include "plugins/http/host_calls.h"

#include "plugins/http/host_http.h"

namespace zar::plugins::http {

using runtime::HostCallRequest;

Status RegisterHostCalls(HttpClientHost& host, runtime::HostCallTable& table) {
  return table.Register("http.client", [&host](const HostCallRequest& c) {
    return dispatchHttpClientHostCall(host, c.ctx, c.PluginID, c.ContentDigest, c.Operation, c.Request);
  });
}

}  // namespace zar::plugins::http
