// The multiplayer routes: the sharing report, the identity folder and display name,
// creating and joining rooms, invitations, members, and closing, pausing and leaving a
// binding. Each handler decodes a small JSON body and calls one room operation of the
// engine; every failure goes through writeMultiplayerErr, which the live-note routes
// share.
#pragma once

#include <optional>
#include <vector>

#include "server/api/family.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::notes {

// The handler map of the /api/v1/multiplayer/ rows (the live-note rows aside).
const std::vector<Binding>& MultiplayerHandlers();

// A multiplayer failure as plain text, its status chosen by the package's sentinels
// and the known phrases of its texts: 400 for the caller's bad values, 403 for a hub's
// membership or role refusal, 409 for unsent changes or a closed room, 404 for a
// missing binding, else writeErr's.
void writeMultiplayerErr(net::ResponseWriter& w, const Error& err);

// An invitation withdrawn by its link: the escaped link is one segment as sent, but
// its decoded "zar://" would meet the multiplexer's clean-path redirect. The route
// takes the decoded segment as its id.
std::optional<ClaimedValue> takeInviteLink(const net::Request& r);

}  // namespace zar::server::api::notes
