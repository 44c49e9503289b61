// Package-private: the reference-check environment every reference check of the engine
// takes: one root per volume of the volume list that is not virtual and has a folder,
// in list order. Offline volumes are included, so the check itself reports them.
#pragma once

#include "base/error.h"
#include "files/index/refcheck.h"

namespace zar::app {

class Core;

// A fresh environment, or the volume listing's error. mu_ held.
Result<files::RefCheckEnv> refCheckEnvLocked(Core& core);

}  // namespace zar::app
