#include "app/multiplayer/multiplayer.h"

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "files/index/paths.h"
#include "files/scan/scanner.h"
#include "multiplayer/engine.h"
#include "multiplayer/sync.h"

namespace zar::app {

Status ProjectMultiplayer::StartMultiplayerSync(const base::Context& ctx) {
  RegisterLiveDocUIPublisher();
  multiplayer::Engine eng = ZAR_TRY(multiplayer::NewEngine(core_.Root));
  return multiplayer::StartSyncWithApplied(
      ctx, eng,
      [this](const base::Context& c, const multiplayer::Binding& binding, const std::vector<std::string>& paths) {
        std::vector<std::string> project_paths;
        project_paths.reserve(paths.size());
        for (const std::string& p : paths) {
          const std::string rel = binding.Subpath.empty() ? p : binding.Subpath + "/" + p;
          project_paths.push_back(files::FormatZarPath(binding.VolumeID, rel));
        }
        inboundApplied(c, binding.VolumeID, project_paths);
      });
}

void ProjectMultiplayer::inboundApplied(const base::Context& ctx, const std::string& volume,
                                        const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  if (auto applied = index_.Apply(ctx, paths); applied || ctx.Done()) return;
  (void)index_.ScanVolumeWithOptions(ctx, volume);
}

void MultiplayerSyncTask::Start(ServeRun& run) {
  run.spawn([&room = room_, &run] {
    if (Status st = room.StartMultiplayerSync(run.ctx()); !st && !run.ctx().Done()) {
      run.reportError("multiplayer sync", "multiplayer_sync", st.error());
    }
  });
}

}  // namespace zar::app
