// The name the lock check (clang's -Wthread-safety) gives the engine's main lock: a
// Locked method says REQUIRES(mainLock) and Core::lock() hands back a guard that holds
// it. The rooms reach the core through references of their own, and the check can only
// match a lock named by one path, so it names the main lock of every engine by this one
// name. It is never defined: only the check reads it.
#pragma once

#include "base/thread_annotations.h"

namespace zar::app {

struct CAPABILITY("mutex") MainLock {};
extern MainLock mainLock;

}  // namespace zar::app
