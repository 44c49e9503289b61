// The project's writer of what a room's pull brings in: each path resolved and guarded
// as the engine's other writers are (the volume's write guard, the confinement of
// resolveLocked, and the external editors' leases, held off for as long as the write
// runs), and what was written brought into the index in one commit, a rename moving the
// rows and user data of its source. Thread-safe; takes the main lock itself, so call it
// without.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "multiplayer/engine.h"

namespace zar::app {

class Core;
class FileIndex;

// Moves the user data of from (the tree below it with is_dir) to to, as a local move
// does; the main lock held.
using FollowUserData = std::function<zar::Status(std::string_view from, std::string_view to, bool is_dir)>;

class EngineInbound final : public multiplayer::InboundWriter {
 public:
  EngineInbound(Core& core, FileIndex& index, FollowUserData follow)
      : core_(core), index_(index), follow_(std::move(follow)) {}

  zar::Status Claim(const multiplayer::Binding& binding, const multiplayer::Operation& op) override;
  void Written(const base::Context& ctx, const multiplayer::Binding& binding,
               const std::vector<multiplayer::Operation>& ops) override;

 private:
  // Gives back one claim of each project path; mu_ of the engine not held.
  void release(const std::vector<std::string>& project_paths);

  Core& core_;
  FileIndex& index_;
  FollowUserData follow_;
  std::mutex mu_;  // guards claims_; a leaf, never held while the main lock is taken
  // Project path -> the canonical paths its claims hold, one entry per claim.
  std::multimap<std::string, std::string> claims_;
};

// A multiplayer engine of the project that reads the engine's published configuration.
Result<multiplayer::Engine> projectMultiplayerEngine(Core& core);

// The project path of room path p in binding: its volume, below the bound subfolder.
std::string inboundProjectPath(const multiplayer::Binding& binding, std::string_view p);

}  // namespace zar::app
