// The host calls this room answers, registered into the host's table when it is built.
#pragma once

#include "base/error.h"
#include "plugins/host/contributions_host.h"
#include "plugins/runtime/host_calls.h"

namespace zar::plugins::contrib {

// The project.capabilities capability: the capability slots of enabled plugins.
Status RegisterHostCalls(ContributionsHost& host, runtime::HostCallTable& table);

}  // namespace zar::plugins::contrib
