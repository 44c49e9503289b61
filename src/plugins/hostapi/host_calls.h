// The host calls this room answers, registered into the host's table when it is built.
#pragma once

#include "base/error.h"
#include "plugins/host/hostapi_host.h"
#include "plugins/runtime/host_calls.h"

namespace zar::plugins::hostapi {

// The files, index, media and vector capabilities over the engine's readers of host.
Status RegisterHostCalls(HostApiHost& host, runtime::HostCallTable& table);

}  // namespace zar::plugins::hostapi
