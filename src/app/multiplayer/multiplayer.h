// Shared folders while the workspace server runs: the sync of every bound folder with
// its hub room, with each file a pull writes brought into the index at once. The room
// keeps no state of its own; the sync run lives on the caller's thread until its
// context ends. MultiplayerSyncTask is that run as work of the serve run.
#pragma once

#include <string>
#include <vector>

#include "app/serve_task.h"
#include "base/context.h"
#include "base/error.h"

namespace zar::app {

class Core;
class FileIndex;

class ProjectMultiplayer {
 public:
  ProjectMultiplayer(Core& core, FileIndex& index) : core_(core), index_(index) {}

  // Runs the sync of the project's bindings until ctx ends, re-indexing what pulls
  // write; fails at start only (a configuration that cannot be read, a refused hub
  // address).
  Status StartMultiplayerSync(const base::Context& ctx);

 private:
  // The index update after a pull: the paths, or the whole volume when that fails.
  void inboundApplied(const base::Context& ctx, const std::string& volume, const std::vector<std::string>& paths);

  Core& core_;
  FileIndex& index_;
};

// The sync as a task of the serve run; a start that fails is reported as
// "multiplayer sync: <error>" with an `error` event "multiplayer_sync".
class MultiplayerSyncTask final : public ServeTask {
 public:
  explicit MultiplayerSyncTask(ProjectMultiplayer& room) : room_(room) {}
  void Start(ServeRun& run) override;

 private:
  ProjectMultiplayer& room_;
};

}  // namespace zar::app
