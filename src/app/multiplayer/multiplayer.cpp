#include "app/multiplayer/multiplayer.h"

#include "app/core/core.h"
#include "app/multiplayer/inbound.h"
#include "multiplayer/engine.h"
#include "multiplayer/rooms.h"
#include "multiplayer/sync.h"

namespace zar::app {

ProjectMultiplayer::ProjectMultiplayer(Core& core, FileIndex& index,
                                       std::function<Status(std::string_view, std::string_view, bool)> follow)
    : core_(core), inbound_(std::make_shared<EngineInbound>(core, index, std::move(follow))) {}

ProjectMultiplayer::~ProjectMultiplayer() = default;

Status ProjectMultiplayer::StartMultiplayerSync(const base::Context& ctx) {
  RegisterLiveDocUIPublisher();
  multiplayer::Engine eng = ZAR_TRY(projectMultiplayerEngine(core_));
  return multiplayer::StartSyncWithApplied(ctx, eng, inbound_);
}

Result<int64_t> ProjectMultiplayer::PullMultiplayer(const base::Context& ctx, std::string_view volume) {
  multiplayer::Engine eng = ZAR_TRY(projectMultiplayerEngine(core_));
  eng.Inbound = inbound_;
  return multiplayer::Pull(eng, ctx, volume);
}

void MultiplayerSyncTask::Start(ServeRun& run) {
  run.spawn([&room = room_, &run] {
    if (Status st = room.StartMultiplayerSync(run.ctx()); !st && !run.ctx().Done()) {
      run.reportError("multiplayer sync", "multiplayer_sync", st.error());
    }
  });
}

}  // namespace zar::app
