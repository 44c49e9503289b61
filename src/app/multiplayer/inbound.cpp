#include "app/multiplayer/inbound.h"

#include <set>

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/paths.h"
#include "files/scan/scanner.h"

namespace zar::app {

namespace {

// The room paths op writes, in their clean form: its path, and a rename's source.
std::vector<std::string> opRoomPaths(const multiplayer::Operation& op) {
  std::vector<std::string> out;
  for (const std::string* p : {&op.Path, &op.From}) {
    if (p == &op.From && op.Op != "rename") continue;
    if (base::TrimSpace(*p).empty()) continue;
    if (auto clean = multiplayer::normalizeRoomPath(*p)) out.push_back(std::move(*clean));
  }
  return out;
}

bool onDisk(const std::string& abs) { return static_cast<bool>(base::Lstat(abs)); }

}  // namespace

Result<multiplayer::Engine> projectMultiplayerEngine(Core& core) {
  return multiplayer::NewEngine(core.Root, [&core] { return core.configView(); });
}

std::string inboundProjectPath(const multiplayer::Binding& binding, std::string_view p) {
  const std::string rel = binding.Subpath.empty() ? std::string(p) : binding.Subpath + "/" + std::string(p);
  return files::FormatZarPath(binding.VolumeID, rel);
}

zar::Status EngineInbound::Claim(const multiplayer::Binding& binding, const multiplayer::Operation& op) {
  std::vector<std::string> project_paths;
  for (const std::string& p : opRoomPaths(op)) project_paths.push_back(inboundProjectPath(binding, p));
  std::vector<std::pair<std::string, std::string>> held;  // project path, canonical
  zar::Status refused;
  {
    auto lk = core_.lock();
    if (binding.VolumeID != "home") refused = core_.refuseOfflineVolumeLocked(binding.VolumeID);
    for (size_t i = 0; refused && i < project_paths.size(); ++i) {
      auto rp = core_.resolveLocked(project_paths[i]);
      if (!rp) {
        refused = Fail(rp.error());
        break;
      }
      if (auto begun = core_.editing().beginSyncPullLocked(rp->canonical); !begun) {
        refused = Fail(begun.error());
        break;
      }
      held.emplace_back(project_paths[i], rp->canonical);
    }
  }
  if (!refused) {
    for (const auto& h : held) core_.editing().endSyncPull(h.second);
    return refused;
  }
  std::lock_guard lk(mu_);
  for (auto& h : held) claims_.emplace(std::move(h.first), std::move(h.second));
  return {};
}

void EngineInbound::release(const std::vector<std::string>& project_paths) {
  std::vector<std::string> canonical;
  {
    std::lock_guard lk(mu_);
    for (const std::string& p : project_paths) {
      auto it = claims_.find(p);
      if (it == claims_.end()) continue;
      canonical.push_back(std::move(it->second));
      claims_.erase(it);
    }
  }
  for (const std::string& c : canonical) core_.editing().endSyncPull(c);
}

void EngineInbound::Written(const base::Context& ctx, const multiplayer::Binding& binding,
                            const std::vector<multiplayer::Operation>& ops) {
  std::vector<std::string> paths;
  // The files the pull placed: a room's worth of them is hashed for the index on a few
  // threads, with the engine's lock released, instead of one after another under it.
  std::set<std::string> placed;
  std::vector<std::pair<std::string, std::string>> moved;  // project paths, from and to
  for (const multiplayer::Operation& op : ops) {
    const std::vector<std::string> room = opRoomPaths(op);
    for (const std::string& p : room) paths.push_back(inboundProjectPath(binding, p));
    if ((op.Op == "create" || op.Op == "update") && !room.empty()) placed.insert(paths.back());
    // A rename whose source stayed (it was edited here, and the room's content went to
    // the destination) moved nothing: the source keeps what belongs to it.
    if (op.Op == "rename" && room.size() == 2 && !onDisk(base::Join(binding.HostPath, room[1])) &&
        onDisk(base::Join(binding.HostPath, room[0]))) {
      moved.emplace_back(inboundProjectPath(binding, room[1]), inboundProjectPath(binding, room[0]));
    }
  }
  if (paths.empty()) return;
  // What arrived is on disk whether or not the pull goes on: the index takes it even
  // when the run is being stopped.
  const base::Context index_ctx = base::WithoutCancel(ctx);
  Result<IndexEvent> ev;
  {
    auto lk = core_.lock();
    for (const auto& [from, to] : moved) {
      // The index below still follows the files; only the user data stays behind.
      (void)follow_(from, to, false);
    }
    ev = index_.applyLocked(index_ctx, paths, nullptr, &placed);
  }
  release(paths);
  if (ev) {
    if (!ev->Reason.empty()) core_.events().publish(*ev);
    return;
  }
  (void)index_.ScanVolumeWithOptions(index_ctx, binding.VolumeID);
}

}  // namespace zar::app
