// Package-private: the reference-check environment every reference check of the engine
// takes: one root per volume of the volume list that is not virtual and has a folder,
// in list order. Offline volumes are included, so the check itself reports them.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "app/core/main_lock.h"
#include "base/error.h"
#include "files/index/refcheck.h"

namespace zar::files {
class Store;
}

namespace zar::app {

class Core;

// A fresh environment, or the volume listing's error. mu_ held.
Result<files::RefCheckEnv> refCheckEnvLocked(Core& core) REQUIRES(mainLock);
// Every index store, each once, with a fresh environment; takes the main lock.
Result<std::pair<std::vector<std::shared_ptr<files::Store>>, files::RefCheckEnv>> refCheckStoresAndEnv(Core& core);

}  // namespace zar::app
