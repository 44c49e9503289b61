// Plugin management and runtime; every route but the eight code assets is gated by the plugins switch.
#pragma once

#include "server/api/family.h"

namespace zar::server::api::plugins {

// The family's rows, in registration order, and its handler map; the stage refresh
// POST /api/v1/plugins/stages/{token}/refresh is its trailing row, never registered
// and reached by the family's claim on the raw path.
const Family& Table();

// The token of a stage refresh path ("/api/v1/plugins/stages/" token "/refresh",
// the token not empty, without "/" and not a dot segment), or "" for any other path.
std::string_view StageRefreshToken(std::string_view path);

}  // namespace zar::server::api::plugins
