// The host calls this room answers, registered into the host's table when it is built.
#pragma once

#include "base/error.h"
#include "plugins/runtime/host_calls.h"

namespace zar::plugins {
class Host;
}  // namespace zar::plugins

namespace zar::plugins::state {

// The plugin.state capability: the calling plugin's private key/value state.
Status RegisterHostCalls(Host& host, runtime::HostCallTable& table);

}  // namespace zar::plugins::state
