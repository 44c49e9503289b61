// The room operations of the multiplayer engine as the workspace server reaches them.
#include "app/core/core.h"
#include "app/multiplayer/inbound.h"
#include "app/multiplayer/multiplayer.h"
#include "multiplayer/engine.h"
#include "multiplayer/rooms.h"
// Last: it hides the type Status inside the multiplayer namespace.
#include "multiplayer/status.h"

namespace zar::app {

namespace {

// Runs op on a fresh multiplayer engine under the main lock; with reload, the engine's
// configuration copy is read again after a success.
template <class Op>
auto underLock(Core& core, bool reload, Op&& op) -> decltype(op(std::declval<multiplayer::Engine&>())) {
  auto lk = core.lock();
  multiplayer::Engine eng = ZAR_TRY(projectMultiplayerEngine(core));
  auto done = op(eng);
  if (!done) return done;
  if (reload) ZAR_CHECK(core.reloadConfigLocked());
  return done;
}

}  // namespace

Result<multiplayer::ProjectStatus> ProjectMultiplayer::MultiplayerStatus(const base::Context& ctx) {
  multiplayer::Engine eng = ZAR_TRY(projectMultiplayerEngine(core_));
  return multiplayer::Status(eng, ctx);
}

zar::Status ProjectMultiplayer::SetMultiplayerIdentity(std::string_view folder) {
  return underLock(core_, true, [&](multiplayer::Engine& e) { return e.SetIdentityFolder(folder); });
}

zar::Status ProjectMultiplayer::SetMultiplayerDisplayName(std::string_view name) {
  return underLock(core_, false, [&](multiplayer::Engine& e) { return e.SetDisplayName(name); });
}

Result<multiplayer::Binding> ProjectMultiplayer::CreateMultiplayerRoom(const base::Context& ctx,
                                                                       std::string_view hub_url,
                                                                       std::string_view bind, std::string_view name) {
  return underLock(core_, true,
                   [&](multiplayer::Engine& e) { return multiplayer::CreateRoom(e, ctx, hub_url, bind, name); });
}

Result<multiplayer::Binding> ProjectMultiplayer::JoinMultiplayerRoom(const base::Context& ctx,
                                                                     std::string_view hub_url, std::string_view bind,
                                                                     std::string_view room_id) {
  return underLock(core_, true,
                   [&](multiplayer::Engine& e) { return multiplayer::JoinRoom(e, ctx, hub_url, bind, room_id); });
}

Result<multiplayer::Binding> ProjectMultiplayer::JoinMultiplayerViaInvite(const base::Context& ctx,
                                                                          std::string_view hub_url,
                                                                          std::string_view bind,
                                                                          std::string_view invite) {
  return underLock(core_, true, [&](multiplayer::Engine& e) {
    return multiplayer::JoinViaInvite(e, ctx, hub_url, bind, invite);
  });
}

Result<std::string> ProjectMultiplayer::InviteMultiplayer(const base::Context& ctx, std::string_view volume,
                                                          std::string_view role, int64_t ttl_seconds) {
  return underLock(core_, false,
                   [&](multiplayer::Engine& e) { return multiplayer::Invite(e, ctx, volume, role, ttl_seconds); });
}

zar::Status ProjectMultiplayer::RevokeMultiplayerInvite(const base::Context& ctx, std::string_view volume,
                                                        std::string_view invite) {
  return underLock(core_, false,
                   [&](multiplayer::Engine& e) { return multiplayer::RevokeInvite(e, ctx, volume, invite); });
}

zar::Status ProjectMultiplayer::RevokeMultiplayerMember(const base::Context& ctx, std::string_view volume,
                                                        std::string_view person) {
  return underLock(core_, false,
                   [&](multiplayer::Engine& e) { return multiplayer::RevokeMember(e, ctx, volume, person); });
}

zar::Status ProjectMultiplayer::SetMultiplayerMemberRole(const base::Context& ctx, std::string_view volume,
                                                         std::string_view person, std::string_view role) {
  return underLock(core_, false,
                   [&](multiplayer::Engine& e) { return multiplayer::SetMemberRole(e, ctx, volume, person, role); });
}

zar::Status ProjectMultiplayer::CloseMultiplayerRoom(const base::Context& ctx, std::string_view volume) {
  return underLock(core_, true, [&](multiplayer::Engine& e) { return multiplayer::CloseRoom(e, ctx, volume); });
}

zar::Status ProjectMultiplayer::PauseMultiplayer(std::string_view volume, bool paused) {
  return underLock(core_, true, [&](multiplayer::Engine& e) { return multiplayer::SetPaused(e, volume, paused); });
}

zar::Status ProjectMultiplayer::LeaveMultiplayer(std::string_view volume) {
  return underLock(core_, true, [&](multiplayer::Engine& e) { return multiplayer::Leave(e, volume); });
}

}  // namespace zar::app
