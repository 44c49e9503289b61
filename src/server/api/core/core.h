// Sign-in, the event stream and the sync wire.
#pragma once

#include "server/api/family.h"

namespace zar::server::api::core {

// The family's rows, in registration order, its handler map, and the catch-all "/"
// with handleUI, bare, as its trailing row.
const Family& Table();

}  // namespace zar::server::api::core
