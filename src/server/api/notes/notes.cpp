#include "server/api/notes/notes.h"

#include "server/api/notes/crdt.h"
#include "server/api/notes/live.h"
#include "server/api/notes/multiplayer.h"

namespace zar::server::api::notes {

namespace {

std::vector<Binding> handlers() {
  std::vector<Binding> all = CRDTHandlers();
  for (const auto* more : {&MultiplayerHandlers(), &LiveNoteHandlers()}) all.insert(all.end(), more->begin(), more->end());
  return all;
}

}  // namespace

// The note CRDT rows (crdt.cpp), the multiplayer rows (multiplayer.cpp) and the
// live-note rows (live.cpp).
const Family& Table() {
  static const Family family{.Id = RouteFamily::kNotes, .Rows = {
    {"POST", "/api/v1/crdt/notes/open/{path...}", "handleCRDTOpen", {Protect("read")}},
    {"POST", "/api/v1/crdt/notes/splice/{path...}", "handleCRDTSplice", {Protect("write"), Mutate()}},
    {"PUT", "/api/v1/crdt/notes/title/{path...}", "handleCRDTTitle", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/crdt/notes/commit/{path...}", "handleCRDTCommit", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/crdt/merge", "handleCRDTMerge", {Protect("read")}},
    {"GET", "/api/v1/multiplayer/status", "handleMultiplayerStatus", {Protect("read")}},
    {"PUT", "/api/v1/multiplayer/identity", "handleMultiplayerIdentity", {Protect("write"), Mutate()}},
    {"PUT", "/api/v1/multiplayer/display-name", "handleMultiplayerDisplayName", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/create", "handleMultiplayerCreate", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/join", "handleMultiplayerJoin", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/invite", "handleMultiplayerInvite", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/multiplayer/invite/{id}", "handleMultiplayerRevokeInvite", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/multiplayer/member", "handleMultiplayerRevokeMember", {Protect("write"), Mutate()}},
    {"PUT", "/api/v1/multiplayer/member", "handleMultiplayerMemberRole", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/close", "handleMultiplayerClose", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/pause", "handleMultiplayerPause", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/leave", "handleMultiplayerLeave", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/live/notes/join/{path...}", "handleLiveNoteJoin", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/live/notes/leave/{path...}", "handleLiveNoteLeave", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/live/notes/splice/{path...}", "handleLiveNoteSplice", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/multiplayer/live/notes/export/{path...}", "handleLiveNoteExport", {Protect("read")}},
    {"POST", "/api/v1/multiplayer/live/notes/cursor/{path...}", "handleLiveNoteCursor", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/multiplayer/live/notes/selection/{path...}", "handleLiveNoteSelection",
     {Protect("write"), Mutate()}},
  }, .Handlers = handlers(), .Claims = {{"DELETE", "/api/v1/multiplayer/invite/{id}", takeInviteLink}}};
  return family;
}

}  // namespace zar::server::api::notes
