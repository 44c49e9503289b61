// The live-note routes: join and leave a note's live session, splice its body, read
// the live body, and send this device's cursor and selection. The note is named by
// its project path, the rest of the URL path.
#pragma once

#include <vector>

#include "server/api/family.h"

namespace zar::server::api::notes {

// The handler map of the /api/v1/multiplayer/live/notes/ rows.
const std::vector<Binding>& LiveNoteHandlers();

// A live-note failure as plain text: 403 for a reader's edit, 400 for a path or a note
// the caller named wrongly, 503 without a live session for the volume, else
// writeMultiplayerErr's.
void writeLiveNoteErr(net::ResponseWriter& w, const Error& err);

}  // namespace zar::server::api::notes
