// Live note sessions: several devices of a room edit the body of one .note document at
// once. Each device holds the note as a document of its project's CRDT engine and
// trades sync messages with the other devices joined to it over the room's event
// socket, which the hub relays; cursors and selections travel the same way and never
// touch the document. Nothing of a session is written to disk: the note file changes
// only through a note commit and the file sync.
//
// One LiveSessionManager per binding lives while the sync holds the room's socket open,
// registered process-wide by project root and volume id. Its lock guards the role and
// the sessions with their peer sets and is never held while the CRDT engine is called
// or a message is written. Incoming messages arrive one at a time on the socket's
// reading thread; local joins, edits and cursors come from any other thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "files/index/paths.h"
#include "hub/records.h"
#include "hub/wire.h"
#include "multiplayer/client.h"
#include "multiplayer/engine.h"
#include "multiplayer/events.h"
#include "multiplayer/identity.h"
#include "multiplayer/pull.h"

namespace zar::multiplayer {

// The hub refuses a sync payload text longer than this many characters.
inline constexpr size_t kMaxLiveSyncText = 65536;

// What the browser is told of a live note: a change ("sync"), a cursor or a selection.
struct LiveDocUIEvent {
  std::string Type;
  std::string VolumeID;
  std::string ProjectPath;
  std::string RoomPath;
  std::string PersonKey;
  std::string DeviceKey;
  std::string Body;
  int64_t Anchor = 0;
  int64_t Head = 0;

  bool operator==(const LiveDocUIEvent&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using S = LiveDocUIEvent;
    return json::Fields(Field("type", &S::Type), Field("volumeId", &S::VolumeID, OmitEmpty),
                        Field("projectPath", &S::ProjectPath), Field("roomPath", &S::RoomPath),
                        Field("personKey", &S::PersonKey, OmitEmpty), Field("deviceKey", &S::DeviceKey, OmitEmpty),
                        Field("body", &S::Body, OmitEmpty), Field("anchor", &S::Anchor, OmitEmpty),
                        Field("head", &S::Head, OmitEmpty));
  }
};

// A local edit's outcome: the note's project path, title and body after it.
struct LiveNoteEdit {
  std::string Path;
  std::string Title;
  std::string Body;

  bool operator==(const LiveNoteEdit&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &LiveNoteEdit::Path), json::Field("title", &LiveNoteEdit::Title),
                        json::Field("body", &LiveNoteEdit::Body));
  }
};

// Installs the function every user-interface event is handed to (replacing an earlier
// one); until then events go nowhere.
void SetLiveDocUIPublisher(std::function<void(const LiveDocUIEvent&)> publish);
void publishLiveDocUI(const LiveDocUIEvent& ev);

// "live/" + volume + "/" + the room path in slash form: two bindings whose rooms hold
// the same path keep documents of their own.
std::string liveDocID(std::string_view volume, std::string_view room_path);
// "live:" + person + ":" + device, each trimmed: the peer a sync state is kept for.
std::string livePeerKey(std::string_view person, std::string_view device);

// The volume id and room path of the binding that holds the note at project_path: the
// first row in configuration order.
struct LiveNoteLocation {
  std::string VolumeID;
  std::string RoomPath;
};
Result<LiveNoteLocation> ResolveLiveNoteBinding(std::string_view root, std::string_view project_path,
                                                const config::Config& cfg);
// The project path of room_path in the folder of row.
Result<std::string> projectNotePath(std::string_view room_path, const config::MultiplayerBinding& row);
// The file of a project path: "@vol/rel" among the volume roots, else below root.
Result<std::string> noteAbsPath(std::string_view root, std::string_view project_path, const config::Config& cfg);
// "home" at root, then every path volume.
Result<std::vector<files::VolumeRoot>> volumeRoots(std::string_view root, const config::Config& cfg);

class LiveSessionManager final : public LiveReconciler {
 public:
  // events is the open socket of the connection; it outlives the manager's use, which
  // ends with Close.
  LiveSessionManager(std::string root, config::MultiplayerBinding row, Binding b, Client client,
                     std::shared_ptr<const Identity> id, hub::Role role, RoomEventsSession* events);

  Status Join(const base::Context& ctx, std::string_view room_path);
  Status Leave(const base::Context& ctx, std::string_view room_path);
  Result<LiveNoteEdit> SpliceBody(const base::Context& ctx, std::string_view room_path, int64_t index, int64_t del,
                                  std::string_view text);
  Result<std::string> NoteBody(const base::Context& ctx, std::string_view room_path);
  Result<std::string> ExportJoinedNoteJSON(const base::Context& ctx, std::string_view room_path);
  Status PublishCursor(std::string_view room_path, int64_t anchor, int64_t head);
  Status PublishSelection(std::string_view room_path, int64_t anchor, int64_t head);
  // Imports the file a pull wrote into a joined note's document and tells the browser;
  // peers get the file through the room's revisions.
  Status ReconcileFromDisk(const base::Context& ctx, std::string_view room_path) override;
  void SetRole(hub::Role role);
  // Leaves every joined note and unregisters the manager.
  void Close();

  // The socket's live-document messages.
  void handleJoin(const hub::LiveDocJoinEvent& ev);
  void handleLeave(const hub::LiveDocLeaveEvent& ev);
  Status handleSync(const base::Context& ctx, const hub::LiveDocSyncEvent& ev);
  void handleCursor(const hub::LiveDocCursorEvent& ev);
  void handleSelection(const hub::LiveDocCursorEvent& ev);

  const Binding& binding() const { return b_; }

 private:
  struct session {
    std::string roomPath;
    std::string projectPath;
    std::set<std::string> peers;
  };

  bool isSelf(std::string_view person, std::string_view device) const;
  std::optional<session> sessionOf(const std::string& room_path);
  // The live document of the note, created from its file on first use; the file is
  // read and parsed every time, so a note that cannot be read fails every operation.
  Status openLiveNote(const base::Context& ctx, const session& s);
  Result<std::string> exportBody(const base::Context& ctx, const session& s);
  Status sendSyncFrame(const session& s, const std::string& peer);
  Status publishSyncToPeers(const session& s);
  Status sendPosition(std::string_view type, std::string_view room_path, int64_t anchor, int64_t head,
                      std::string_view missing);
  Status leave(std::string_view room_path);
  void publishPosition(std::string_view type, const hub::LiveDocCursorEvent& ev);

  const std::string root_;
  const config::MultiplayerBinding row_;
  const Binding b_;
  const Client client_;
  const std::shared_ptr<const Identity> id_;
  RoomEventsSession* const events_;

  std::mutex mu_;
  hub::Role role_;                          // guarded by mu_
  std::map<std::string, session> sessions_;  // guarded by mu_; by room path
};

void registerLiveManager(std::string_view root, std::string_view volume, std::shared_ptr<LiveSessionManager> m);
void unregisterLiveManager(std::string_view root, std::string_view volume);
// The manager registered for the binding; null when the sync has no socket for it.
std::shared_ptr<LiveSessionManager> lookupLiveManager(std::string_view root, std::string_view volume);

// The live-note entry points of a project's engine: each finds the manager of the
// volume and hands it the room path in slash form. Without a manager a join answers
// why (a hub that only polls, or a socket not connected yet), the others name the volume.
Status JoinLiveNote(const Engine& e, const base::Context& ctx, std::string_view volume, std::string_view room_path);
Status LeaveLiveNote(const Engine& e, const base::Context& ctx, std::string_view volume, std::string_view room_path);
Result<LiveNoteEdit> SpliceLiveNoteBody(const Engine& e, const base::Context& ctx, std::string_view volume,
                                        std::string_view room_path, int64_t index, int64_t del,
                                        std::string_view text);
Result<std::string> LiveNoteBody(const Engine& e, const base::Context& ctx, std::string_view volume,
                                 std::string_view room_path);
Status PublishLiveNoteCursor(const Engine& e, std::string_view volume, std::string_view room_path, int64_t anchor,
                             int64_t head);
Status PublishLiveNoteSelection(const Engine& e, std::string_view volume, std::string_view room_path, int64_t anchor,
                                int64_t head);

}  // namespace zar::multiplayer
