// Package-private: what a volume scan and a one-file inspection of Apply share — the
// volume roots that link and reference targets resolve against, and a scanner filled
// from the [scan] and [stats] settings with the scan chain of inspectors, which the
// index's listeners then adjust. Functions over their arguments; the Locked one
// expects the engine's mu_.
#pragma once

#include <string>
#include <vector>

#include "app/core/main_lock.h"
#include "config/config.h"
#include "files/index/paths.h"

namespace zar::files {
class Scanner;
}

namespace zar::app {

class Core;
class IndexListener;

// The roots of every folder volume whose folder exists (home first); none on failure.
std::vector<files::VolumeRoot> refCheckRootsLocked(const Core& e) REQUIRES(mainLock);

// Fills root, volume, roots, the [scan] and [stats] settings and the fourteen inspectors
// of a volume scan, then lets each listener configure the scanner in turn.
void configureVolumeScanner(const std::vector<IndexListener*>& listeners, files::Scanner& sc, const std::string& root,
                            const std::string& volume, const std::vector<files::VolumeRoot>& roots,
                            const config::Config& cfg);

}  // namespace zar::app
