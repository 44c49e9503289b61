// Sign-in, the event stream and the sync wire.
#pragma once

#include "server/api/family.h"

namespace zar::server::api::core {

// The family's rows, in registration order, and its handler map.
const Family& Table();
// The catch-all "/" with handleUI, bare: registered after every family's rows, since
// every pattern with a method is more specific and it takes only what no other route does.
const Row& CatchAll();

}  // namespace zar::server::api::core
