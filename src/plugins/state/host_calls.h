// The host calls this room answers, registered into the host's table when it is built.
#pragma once

#include "base/error.h"
#include "plugins/state/hostcall.h"
#include "plugins/runtime/host_calls.h"

namespace zar::plugins::state {

// The plugin.state capability: the calling plugin's private key/value state, over the
// registry reads, grants and state store the host hands it.
Status RegisterHostCalls(const StateParts& parts, runtime::HostCallTable& table);

}  // namespace zar::plugins::state
