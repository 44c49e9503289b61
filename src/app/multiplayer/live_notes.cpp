// Live notes as the workspace server reaches them: the note's binding from the
// engine's configuration copy, then the live session manager of its room.
#include <string>

#include "app/core/core.h"
#include "app/events/events.h"
#include "app/multiplayer/inbound.h"
#include "app/multiplayer/multiplayer.h"
#include "files/docs/note.h"
#include "multiplayer/engine.h"
#include "multiplayer/live.h"

namespace zar::app {

namespace {

constexpr std::string_view kNotInBinding = "multiplayer: path is not in a multiplayer binding";

// The binding of a project path, resolved against a copy of the engine's configuration.
Result<LiveNoteBinding> resolveLiveNoteBinding(Core& core, std::string_view path) {
  config::Config cfg;
  {
    auto lk = core.lock();
    cfg = core.cfgLocked();
  }
  multiplayer::Engine eng = ZAR_TRY(projectMultiplayerEngine(core));
  multiplayer::LiveNoteLocation at = ZAR_TRY(multiplayer::ResolveLiveNoteBinding(eng.Root, path, cfg));
  return LiveNoteBinding{std::move(at.VolumeID), std::move(at.RoomPath), std::string(path)};
}

Result<multiplayer::Engine> liveMultiplayer(Core& core) { return projectMultiplayerEngine(core); }

}  // namespace

Result<std::optional<std::string>> liveNoteJSONForCommit(Core& core, const base::Context& ctx,
                                                         std::string_view path) {
  if (!files::IsNote(path)) return std::optional<std::string>();
  auto b = resolveLiveNoteBinding(core, path);
  if (!b) {
    if (b.error().Message() == kNotInBinding) return std::optional<std::string>();
    return Fail(b.error());
  }
  auto manager = multiplayer::lookupLiveManager(core.Root, b->VolumeID);
  if (!manager) return std::optional<std::string>();
  auto json = manager->ExportJoinedNoteJSON(ctx, b->RoomPath);
  if (!json) {
    if (json.error().Message().find("not in a live session") != std::string::npos) {
      return std::optional<std::string>();
    }
    return Fail(json.error());
  }
  return std::optional<std::string>(std::move(*json));
}

Result<LiveNoteBinding> ProjectMultiplayer::JoinLiveNote(const base::Context& ctx, std::string_view path) {
  ZAR_CHECK(ctx.Err());
  LiveNoteBinding b = ZAR_TRY(resolveLiveNoteBinding(core_, path));
  multiplayer::Engine eng = ZAR_TRY(liveMultiplayer(core_));
  ZAR_CHECK(multiplayer::JoinLiveNote(eng, ctx, b.VolumeID, b.RoomPath));
  return b;
}

Status ProjectMultiplayer::LeaveLiveNote(const base::Context& ctx, std::string_view path) {
  ZAR_CHECK(ctx.Err());
  LiveNoteBinding b = ZAR_TRY(resolveLiveNoteBinding(core_, path));
  multiplayer::Engine eng = ZAR_TRY(liveMultiplayer(core_));
  return multiplayer::LeaveLiveNote(eng, ctx, b.VolumeID, b.RoomPath);
}

Result<multiplayer::LiveNoteEdit> ProjectMultiplayer::SpliceLiveNoteBody(const base::Context& ctx,
                                                                         std::string_view path, int64_t index,
                                                                         int64_t del, std::string_view text) {
  ZAR_CHECK(ctx.Err());
  LiveNoteBinding b = ZAR_TRY(resolveLiveNoteBinding(core_, path));
  multiplayer::Engine eng = ZAR_TRY(liveMultiplayer(core_));
  multiplayer::LiveNoteEdit edit =
      ZAR_TRY(multiplayer::SpliceLiveNoteBody(eng, ctx, b.VolumeID, b.RoomPath, index, del, text));
  // Other open views of this server see the change as peers do.
  LiveDocUIEvent ev;
  ev.Type = "sync";
  ev.VolumeID = b.VolumeID;
  ev.ProjectPath = b.ProjectPath;
  ev.RoomPath = b.RoomPath;
  if (auto body = json::Encode(edit.Body); body && !edit.Body.empty()) ev.Body = json::Raw(*body);
  core_.events().publishLiveDoc(ev);
  return edit;
}

Result<std::string> ProjectMultiplayer::ExportLiveNoteBody(const base::Context& ctx, std::string_view path) {
  ZAR_CHECK(ctx.Err());
  LiveNoteBinding b = ZAR_TRY(resolveLiveNoteBinding(core_, path));
  multiplayer::Engine eng = ZAR_TRY(liveMultiplayer(core_));
  return multiplayer::LiveNoteBody(eng, ctx, b.VolumeID, b.RoomPath);
}

Status ProjectMultiplayer::PublishLiveNoteCursor(std::string_view path, int64_t anchor, int64_t head) {
  LiveNoteBinding b = ZAR_TRY(resolveLiveNoteBinding(core_, path));
  multiplayer::Engine eng = ZAR_TRY(liveMultiplayer(core_));
  return multiplayer::PublishLiveNoteCursor(eng, b.VolumeID, b.RoomPath, anchor, head);
}

Status ProjectMultiplayer::PublishLiveNoteSelection(std::string_view path, int64_t anchor, int64_t head) {
  LiveNoteBinding b = ZAR_TRY(resolveLiveNoteBinding(core_, path));
  multiplayer::Engine eng = ZAR_TRY(liveMultiplayer(core_));
  return multiplayer::PublishLiveNoteSelection(eng, b.VolumeID, b.RoomPath, anchor, head);
}

Result<std::pair<LiveNoteBinding, bool>> ProjectMultiplayer::LiveNoteBindingForPath(std::string_view path) {
  auto b = resolveLiveNoteBinding(core_, path);
  if (!b) {
    if (b.error().Message() == kNotInBinding) return std::pair<LiveNoteBinding, bool>{};
    return Fail(b.error());
  }
  multiplayer::Engine eng = ZAR_TRY(liveMultiplayer(core_));
  const bool live = multiplayer::lookupLiveManager(eng.Root, b->VolumeID) != nullptr;
  return std::pair<LiveNoteBinding, bool>{std::move(*b), live};
}

void ProjectMultiplayer::RegisterLiveDocUIPublisher() {
  multiplayer::SetLiveDocUIPublisher([&events = core_.events()](const multiplayer::LiveDocUIEvent& in) {
    LiveDocUIEvent ev;
    ev.Type = in.Type;
    ev.VolumeID = in.VolumeID;
    ev.ProjectPath = in.ProjectPath;
    ev.RoomPath = in.RoomPath;
    ev.PersonKey = in.PersonKey;
    ev.DeviceKey = in.DeviceKey;
    if (!in.Body.empty()) {
      if (auto body = json::Encode(in.Body)) ev.Body = json::Raw(*body);
    }
    if (in.Anchor != 0) ev.Anchor = json::Raw(std::to_string(in.Anchor));
    if (in.Head != 0) ev.Head = json::Raw(std::to_string(in.Head));
    events.publishLiveDoc(ev);
  });
}

}  // namespace zar::app
