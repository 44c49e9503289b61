// Shared folders while the workspace server runs: the sync of every bound folder with
// its hub room, with each file a pull writes brought into the index at once, and the
// room operations a person starts from the browser. The room keeps no state of its
// own: every operation works on a fresh multiplayer engine, and the sync run lives on
// the caller's thread until its context ends. MultiplayerSyncTask is that run as work
// of the serve run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "app/serve_task.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zar::multiplayer {
struct Binding;
struct LiveNoteEdit;
struct ProjectStatus;
}  // namespace zar::multiplayer

namespace zar::app {

class Core;
class EngineInbound;
class FileIndex;

// Where a project note lies in a room; ProjectPath is the path exactly as given.
struct LiveNoteBinding {
  std::string VolumeID;
  std::string RoomPath;
  std::string ProjectPath;

  bool operator==(const LiveNoteBinding&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("volumeId", &LiveNoteBinding::VolumeID),
                        json::Field("roomPath", &LiveNoteBinding::RoomPath),
                        json::Field("projectPath", &LiveNoteBinding::ProjectPath));
  }
};

// The JSON a joined live session holds for the note at path; nothing when the note is
// in no binding, its binding has no live session manager or the note is not joined.
// The note commit takes it in place of the local document.
Result<std::optional<std::string>> liveNoteJSONForCommit(Core& core, const base::Context& ctx, std::string_view path);

class ProjectMultiplayer {
 public:
  // follow moves the user data of a path (from, to, is_dir) with the main lock held, as
  // a local move does.
  ProjectMultiplayer(Core& core, FileIndex& index,
                     std::function<Status(std::string_view, std::string_view, bool)> follow);
  ~ProjectMultiplayer();

  // Runs the sync of the project's bindings until ctx ends, with what pulls write
  // guarded and indexed as the engine's own writes are; fails at start only (a
  // configuration that cannot be read, a refused hub address).
  Status StartMultiplayerSync(const base::Context& ctx);
  // One pull of the volume's room through its newest revision, written the same way;
  // the binding's cursor after it.
  Result<int64_t> PullMultiplayer(const base::Context& ctx, std::string_view volume);

  // The sharing report, with the live values of the sync this process runs. Takes no
  // lock, so it never waits behind a room operation.
  Result<multiplayer::ProjectStatus> MultiplayerStatus(const base::Context& ctx);

  // The room operations. Each runs whole under the main lock, hub requests included,
  // so two of them (or one and any other engine write) never interleave their
  // configuration writes; those that change config.toml reload the engine's copy
  // afterwards. What an operation wrote before it failed stays written. The running
  // sync picks up new, paused, closed and removed bindings on its own rescan.
  Status SetMultiplayerIdentity(std::string_view folder);
  Status SetMultiplayerDisplayName(std::string_view name);
  // A reload failure after the row is stored fails the call; the row stays.
  Result<multiplayer::Binding> CreateMultiplayerRoom(const base::Context& ctx, std::string_view hub_url,
                                                     std::string_view bind, std::string_view name);
  Result<multiplayer::Binding> JoinMultiplayerRoom(const base::Context& ctx, std::string_view hub_url,
                                                   std::string_view bind, std::string_view room_id);
  Result<multiplayer::Binding> JoinMultiplayerViaInvite(const base::Context& ctx, std::string_view hub_url,
                                                        std::string_view bind, std::string_view invite);
  Result<std::string> InviteMultiplayer(const base::Context& ctx, std::string_view volume, std::string_view role,
                                        int64_t ttl_seconds);
  Status RevokeMultiplayerInvite(const base::Context& ctx, std::string_view volume, std::string_view invite);
  Status RevokeMultiplayerMember(const base::Context& ctx, std::string_view volume, std::string_view person);
  Status SetMultiplayerMemberRole(const base::Context& ctx, std::string_view volume, std::string_view person,
                                  std::string_view role);
  Status CloseMultiplayerRoom(const base::Context& ctx, std::string_view volume);
  Status PauseMultiplayer(std::string_view volume, bool paused);
  // An empty volume leaves every binding.
  Status LeaveMultiplayer(std::string_view volume);

  // Live notes, named by project path: the note's binding is found from the engine's
  // configuration copy (the main lock held only to copy it) and the call goes to the
  // live session manager the sync keeps for the room. A local edit is also offered to
  // the other views of this server as a "sync" event.
  Result<LiveNoteBinding> JoinLiveNote(const base::Context& ctx, std::string_view path);
  Status LeaveLiveNote(const base::Context& ctx, std::string_view path);
  Result<multiplayer::LiveNoteEdit> SpliceLiveNoteBody(const base::Context& ctx, std::string_view path,
                                                       int64_t index, int64_t del, std::string_view text);
  Result<std::string> ExportLiveNoteBody(const base::Context& ctx, std::string_view path);
  Status PublishLiveNoteCursor(std::string_view path, int64_t anchor, int64_t head);
  Status PublishLiveNoteSelection(std::string_view path, int64_t anchor, int64_t head);
  // The binding of path and whether a live session manager runs for it; an empty
  // binding and false for a note in no binding.
  Result<std::pair<LiveNoteBinding, bool>> LiveNoteBindingForPath(std::string_view path);
  // Points the multiplayer package's user-interface events at this engine's live
  // document subscribers.
  void RegisterLiveDocUIPublisher();

 private:
  Core& core_;
  // The writer of every pull this room runs; never null.
  std::shared_ptr<EngineInbound> inbound_;
};

// The sync as a task of the serve run; a start that fails is reported as
// "multiplayer sync: <error>" with an `error` event "multiplayer_sync".
class MultiplayerSyncTask final : public ServeTask {
 public:
  explicit MultiplayerSyncTask(ProjectMultiplayer& room) : room_(room) {}
  void Start(ServeRun& run) override;

 private:
  ProjectMultiplayer& room_;
};

}  // namespace zar::app
