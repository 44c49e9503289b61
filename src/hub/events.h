// The room event socket's readers of incoming messages: each message is one JSON
// object, and these take its members apart with the texts the device is answered.
// The socket's connection handling itself is Server::handleRoomEvents (server.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace zar::hub {

// The message's `type`, trimmed: "event type required" when absent, "invalid event
// type" when not a string.
Result<std::string> parseEventType(const json::Value& message);
// The message's `path`, trimmed: "path required" when absent, "invalid path" when not
// a string. Whether the path is acceptable is the live-document registry's check.
Result<std::string> parseLiveDocPath(const json::Value& message);

struct AnchorHead {
  int64_t Anchor = 0;
  int64_t Head = 0;
};
// `anchor` and `head`, each 0 when absent; "invalid anchor" or "invalid head" (in that
// order) when present but not an integer.
Result<AnchorHead> parseAnchorHead(const json::Value& message);

}  // namespace zar::hub
