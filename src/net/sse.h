// Server-Sent Events on a ResponseWriter: starting a stream and framing events and
// comments, each flushed at once. Same threading as the writer: the handler's task.
#pragma once

#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace zar::net {

// Prepares w for an event stream: fails with ErrNotSupported (writing nothing) when
// w cannot flush; otherwise lifts the write deadline, sets "Content-Type"
// "text/event-stream", "Cache-Control" "no-cache", "Connection" "keep-alive" and
// "X-Accel-Buffering" "no", and writes status 200.
Status BeginEventStream(ResponseWriter& w);
// Writes "event: NAME\n", one "data: " line per line of data, an empty line, and
// flushes. A name holding a line break is refused, since it would forge fields.
Status WriteEvent(ResponseWriter& w, std::string_view event, std::string_view data);
// Writes ": TEXT\n\n" (a comment, which clients ignore) and flushes.
Status WriteComment(ResponseWriter& w, std::string_view text);

}  // namespace zar::net
