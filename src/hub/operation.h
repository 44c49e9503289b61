// The hub's record of one file operation inside a changeset. The outbound queue of
// the configuration stores it unchanged, so the record itself lives in config.
#pragma once

#include "config/operation.h"

namespace zar::hub {

using Operation = config::Operation;

}  // namespace zar::hub
