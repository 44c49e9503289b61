// Plugin management and runtime; every route but the eight code assets is gated by the plugins switch.
#pragma once

#include "server/api/family.h"

namespace zar::server::api::plugins {

// The family's rows, in registration order, and its handler map.
const Family& Table();
// POST /api/v1/plugins/stages/{token}/refresh, dispatched by the outermost handler and
// never registered: as a pattern it would overlap "POST /api/v1/plugins/{id}/actions/{action}"
// with neither more specific.
const Row& StageRefresh();

}  // namespace zar::server::api::plugins
