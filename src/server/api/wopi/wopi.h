// The WOPI host; the external editor presents a session token, checked by the handlers.
#pragma once

#include "server/api/family.h"

namespace zar::server::api::wopi {

// The family's rows, in registration order, and its handler map.
const Family& Table();

}  // namespace zar::server::api::wopi
