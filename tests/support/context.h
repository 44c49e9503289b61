// The background context the tests make their calls under: never cancelled, no deadline.
#pragma once

#include "base/context.h"

namespace zar::testing {

inline const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

}  // namespace zar::testing
