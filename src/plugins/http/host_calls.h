// The host calls this room answers, registered into the host's table when it is built.
#pragma once

#include "base/error.h"
#include "plugins/host/http_client_host.h"
#include "plugins/runtime/host_calls.h"

namespace zar::plugins::http {

// The http.client capability: fetches and downloads within the calling release's scope.
Status RegisterHostCalls(HttpClientHost& host, runtime::HostCallTable& table);

}  // namespace zar::plugins::http
