// Note editing and multiplayer.
#pragma once

#include "server/api/family.h"

namespace zar::server::api::notes {

// The family's rows, in registration order, and its handler map.
const Family& Table();

}  // namespace zar::server::api::notes
