// What a person does to a shared folder by hand: create a room and bind a folder to it,
// join one directly or through an invitation, hand out and withdraw invitations, remove
// members or change their roles, close the room, pause the binding, push one file and
// pull the room. Each call is one sequence of checks, hub requests and configuration
// writes on the given engine; it stops at the first failure and undoes nothing (a room
// created on the hub stays when its binding cannot be saved). Not thread-safe on one
// engine; separate engines may run side by side.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "multiplayer/engine.h"

namespace zar::multiplayer {

// Creates a room named name on hub, joins it with this device and binds the folder of
// bind to it; the hub becomes the project's default. A missing identity folder is set
// to the default one first.
Result<Binding> CreateRoom(Engine& e, const base::Context& ctx, std::string_view hub_url, std::string_view bind,
                           std::string_view name);
// Joins room_id on hub and binds the folder of bind to it. Needs the identity folder.
Result<Binding> JoinRoom(Engine& e, const base::Context& ctx, std::string_view hub_url, std::string_view bind,
                         std::string_view room_id);
// Accepts an invitation link (which names its own hub) or a bare token on hub_url.
Result<Binding> JoinViaInvite(Engine& e, const base::Context& ctx, std::string_view hub_url, std::string_view bind,
                              std::string_view invite);

// An invitation link to the room of volume's binding; role and lifetime are the hub's
// to check, a lifetime of 0 takes its default.
Result<std::string> Invite(Engine& e, const base::Context& ctx, std::string_view volume, std::string_view role,
                           int64_t ttl_seconds);
Status RevokeInvite(Engine& e, const base::Context& ctx, std::string_view volume, std::string_view invite);
// Removes every device of person from the room.
Status RevokeMember(Engine& e, const base::Context& ctx, std::string_view volume, std::string_view person);
Status SetMemberRole(Engine& e, const base::Context& ctx, std::string_view volume, std::string_view person,
                     std::string_view role);
// Closes the room on the hub once nothing local is waiting to be sent, then marks the
// binding closed.
Status CloseRoom(Engine& e, const base::Context& ctx, std::string_view volume);
// Sets or clears the binding's paused flag; the hub is not contacted.
Status SetPaused(Engine& e, std::string_view volume, bool paused);
// Refuses while changesets are queued or local files differ from the last known room
// state: stopping to share then would strand them. Parked changesets do not count,
// they can never be sent.
Status requireNoPending(Engine& e, std::string_view volume);

// Sends one file of the bound folder and answers the revision reached; with the hub
// unreachable the change is queued and the binding's cursor is answered. Revisions of
// others up to the accepted one are pulled first, with conflict copies of local edits.
Result<int64_t> PushFile(Engine& e, const base::Context& ctx, std::string_view volume, std::string_view path);
// Brings the bound folder to the room's current revision, keeping conflict copies of
// local edits, then fetches manifest files missing on disk and saves the baseline.
Result<int64_t> Pull(Engine& e, const base::Context& ctx, std::string_view volume);

}  // namespace zar::multiplayer
