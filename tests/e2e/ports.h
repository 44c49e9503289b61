// Loopback ports for the end-to-end tests, which start real servers.
#pragma once

#include "../support/free_port.h"

namespace zar::e2e {

// A port nothing listens on right now.
inline int FreePort() { return zar::testing::FreeLoopbackPort(); }

}  // namespace zar::e2e
