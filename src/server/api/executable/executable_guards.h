// The two guards of the executable routes that run programs: the execute check inside
// protect, and the checkpoint store's chain, which needs write, read and execute, is
// refused on a read-only server and is logged as a write. Each makes a handler around
// next; they hold a reference to the run's Server. Safe from any thread.
#pragma once

#include "net/http.h"

namespace zar::server {
class Server;
}

namespace zar::server::api::executable {

// Takes the identity protect attached: none gives 401 "unauthorized: sign in", one
// without "execute" 403 "forbidden: missing capability execute". With sign-in off every
// caller holds execute, on a read-only server too.
net::Handler protectExecutableRun(net::Handler next);

// protect write › mutate › protect read › protectExecutableRun › next.
net::Handler protectExecutableCheckpointStore(const Server& s, net::Handler next);

}  // namespace zar::server::api::executable
