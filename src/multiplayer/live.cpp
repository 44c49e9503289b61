#include "multiplayer/live.h"

#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/volume.h"
#include "crdt/engine.h"
#include "crdt/sidecar.h"
#include "files/docs/note.h"
#include "files/index/content.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "multiplayer/live_state.h"

namespace zar::multiplayer {

namespace {

// ---- the publisher hook and the manager registry ----

std::shared_mutex uiPublisherMu;
std::function<void(const LiveDocUIEvent&)> uiPublisher;  // guarded by uiPublisherMu

std::shared_mutex managersMu;
std::map<std::string, std::shared_ptr<LiveSessionManager>, std::less<>> managers;  // guarded by managersMu

std::string liveManagerKey(std::string_view root, std::string_view volume) {
  std::string key(root);
  key.push_back('\0');
  key.append(volume);
  return key;
}

// ---- outgoing messages ----

struct pathMessage {
  std::string Type;
  std::string Path;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &pathMessage::Type), json::Field("path", &pathMessage::Path));
  }
};

struct syncMessage {
  std::string Type = "livedoc_sync";
  std::string Path;
  std::string Payload;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &syncMessage::Type), json::Field("path", &syncMessage::Path),
                        json::Field("payload", &syncMessage::Payload));
  }
};

struct positionMessage {
  std::string Type;
  std::string Path;
  int64_t Anchor = 0;
  int64_t Head = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &positionMessage::Type), json::Field("path", &positionMessage::Path),
                        json::Field("anchor", &positionMessage::Anchor), json::Field("head", &positionMessage::Head));
  }
};

const Sentinel ErrNotLive{"multiplayer: note is not in a live session"};

// The note file of project_path, read and parsed.
struct noteFile {
  std::string bytes;
  files::Note note;
};

Result<noteFile> readNoteFile(std::string_view root, std::string_view project_path) {
  if (!files::IsNote(project_path)) return Fail(files::ErrUnsupportedDoc);
  const config::Config cfg = ZAR_TRY(config::Load(std::string(root)));
  const std::string abs = ZAR_TRY(noteAbsPath(root, project_path, cfg));
  noteFile f;
  f.bytes = ZAR_TRY(base::ReadFileLimited(abs, static_cast<size_t>(files::kLargeReadLimit)));
  f.note = ZAR_TRY(files::ParseNote(f.bytes));
  return f;
}

const std::vector<std::string> kTextKeys = {"body"};

}  // namespace

void SetLiveDocUIPublisher(std::function<void(const LiveDocUIEvent&)> publish) {
  std::unique_lock lock(uiPublisherMu);
  uiPublisher = std::move(publish);
}

void publishLiveDocUI(const LiveDocUIEvent& ev) {
  std::function<void(const LiveDocUIEvent&)> fn;
  {
    std::shared_lock lock(uiPublisherMu);
    fn = uiPublisher;
  }
  if (fn) fn(ev);
}

std::string liveDocID(std::string_view volume, std::string_view room_path) {
  return "live/" + std::string(volume) + "/" + files::MustSlash(room_path);
}

std::string livePeerKey(std::string_view person, std::string_view device) {
  return "live:" + std::string(base::TrimSpace(person)) + ":" + std::string(base::TrimSpace(device));
}

void registerLiveManager(std::string_view root, std::string_view volume, std::shared_ptr<LiveSessionManager> m) {
  std::unique_lock lock(managersMu);
  managers[liveManagerKey(root, volume)] = std::move(m);
}

void unregisterLiveManager(std::string_view root, std::string_view volume) {
  std::unique_lock lock(managersMu);
  managers.erase(liveManagerKey(root, volume));
}

std::shared_ptr<LiveSessionManager> lookupLiveManager(std::string_view root, std::string_view volume) {
  std::shared_lock lock(managersMu);
  auto it = managers.find(liveManagerKey(root, volume));
  return it == managers.end() ? nullptr : it->second;
}

std::shared_ptr<LiveReconciler> LookupLiveManager(std::string_view root, std::string_view volume) {
  return lookupLiveManager(root, volume);
}

// ---- paths ----

Result<std::vector<files::VolumeRoot>> volumeRoots(std::string_view root, const config::Config& cfg) {
  std::string home(base::TrimSpace(root));
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::vector<files::VolumeRoot> roots{{"home", home}};
  for (const config::Volume& v : cfg.Volumes) {
    if (!v.Kind.empty() && v.Kind != "path") continue;
    roots.push_back({v.ID, ZAR_TRY(config::NormalizeVolumePath(v.Path))});
  }
  return roots;
}

Result<std::string> noteAbsPath(std::string_view root, std::string_view project_path, const config::Config& cfg) {
  const std::string p = files::MustSlash(project_path);
  if (!p.starts_with("@")) return files::WritablePath(root, p);
  const auto roots = ZAR_TRY(volumeRoots(root, cfg));
  const files::ResolvedPath resolved = ZAR_TRY(files::ResolvePath(roots, p));
  for (const files::VolumeRoot& r : roots) {
    if (r.ID == resolved.Volume) return files::WritableZarPath(r.Path, resolved.Volume, resolved.Rel);
  }
  return Fail(Errorf("multiplayer: unknown volume %q", resolved.Volume));
}

Result<LiveNoteLocation> ResolveLiveNoteBinding(std::string_view root, std::string_view project_path,
                                                const config::Config& cfg) {
  const std::string p = files::MustSlash(project_path);
  if (!files::IsNote(p)) return Fail("multiplayer: live editing requires a .note path");
  for (const config::MultiplayerBinding& row : cfg.Multiplayer.Bindings) {
    auto bound = ResolveStoredBinding(root, cfg, row);
    if (!bound) continue;
    auto abs = noteAbsPath(root, p, cfg);
    if (!abs) continue;
    const std::string file = base::Clean(*abs);
    const std::string host = base::Clean(bound->HostPath);
    if (file != host && !file.starts_with(host + "/")) continue;
    auto rel = base::Rel(host, file);
    if (!rel || rel->starts_with("..")) continue;
    return LiveNoteLocation{bound->VolumeID, files::MustSlash(*rel)};
  }
  return Fail("multiplayer: path is not in a multiplayer binding");
}

Result<std::string> projectNotePath(std::string_view room_path, const config::MultiplayerBinding& row) {
  const std::string p = files::MustSlash(room_path);
  if (!files::IsNote(p)) return Fail("multiplayer: live session requires a .note path");
  const std::string_view sub = base::TrimSpace(row.Subpath);
  if (!sub.empty()) return files::MustSlash(base::Clean(std::string(sub) + "/" + p));
  if (row.Volume == "home") return p;
  return files::FormatZarPath(row.Volume, p);
}

// ---- the manager ----

LiveSessionManager::LiveSessionManager(std::string root, config::MultiplayerBinding row, Binding b, Client client,
                                       std::shared_ptr<const Identity> id, hub::Role role, RoomEventsSession* events)
    : root_(std::move(root)),
      row_(std::move(row)),
      b_(std::move(b)),
      client_(std::move(client)),
      id_(std::move(id)),
      events_(events),
      role_(std::move(role)) {}

bool LiveSessionManager::isSelf(std::string_view person, std::string_view device) const {
  if (!id_) return false;
  return base::TrimSpace(person) == id_->PersonPublic && base::TrimSpace(device) == id_->DevicePublic;
}

std::optional<LiveSessionManager::session> LiveSessionManager::sessionOf(const std::string& room_path) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(room_path);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

Status LiveSessionManager::openLiveNote(const base::Context& ctx, const session& s) {
  const noteFile file = ZAR_TRY(readNoteFile(root_, s.projectPath));
  const std::string actor = ZAR_TRY(crdt::EnsureActor(root_));
  auto eng = crdt::For(root_);
  const std::string id = liveDocID(b_.VolumeID, s.roomPath);
  auto loaded = eng->ExportJSON(ctx, id);
  if (loaded) return {};
  if (!loaded.error().Is(crdt::ErrUnknownDocument)) return Fail(loaded.error());
  ZAR_CHECK(eng->Create(ctx, id, actor));
  return eng->ImportJSON(ctx, id, file.bytes, kTextKeys);
}

Result<std::string> LiveSessionManager::exportBody(const base::Context& ctx, const session& s) {
  const std::string json = ZAR_TRY(crdt::For(root_)->ExportJSON(ctx, liveDocID(b_.VolumeID, s.roomPath)));
  return ZAR_TRY(files::ParseNote(json)).Body;
}

Status LiveSessionManager::Join(const base::Context& ctx, std::string_view room_path) {
  session s;
  s.roomPath = files::MustSlash(room_path);
  s.projectPath = ZAR_TRY(projectNotePath(s.roomPath, row_));
  if (sessionOf(s.roomPath)) return {};
  ZAR_CHECK(openLiveNote(ctx, s));
  const std::string path = s.roomPath;
  {
    // In place before the join goes out: a peer answers it at once, and an answer that
    // found no session would be dropped, leaving that peer out of every later edit.
    std::lock_guard lock(mu_);
    if (!sessions_.emplace(path, std::move(s)).second) return {};
  }
  if (auto sent = events_->WriteJSON(pathMessage{"livedoc_join", path}); !sent) {
    std::lock_guard lock(mu_);
    sessions_.erase(path);
    return Fail(sent.error());
  }
  return {};
}

Status LiveSessionManager::Leave(const base::Context&, std::string_view room_path) { return leave(room_path); }

Status LiveSessionManager::leave(std::string_view room_path) {
  const std::string p = files::MustSlash(room_path);
  {
    std::lock_guard lock(mu_);
    if (sessions_.erase(p) == 0) return {};
  }
  return events_->WriteJSON(pathMessage{"livedoc_leave", p});
}

Result<LiveNoteEdit> LiveSessionManager::SpliceBody(const base::Context& ctx, std::string_view room_path,
                                                    int64_t index, int64_t del, std::string_view text) {
  {
    std::lock_guard lock(mu_);
    if (!role_.allowsWrite()) return Fail(ErrReaderRole);
  }
  const auto s = sessionOf(files::MustSlash(room_path));
  if (!s) return Fail("multiplayer: join live session before editing");
  ZAR_CHECK(openLiveNote(ctx, *s));
  auto eng = crdt::For(root_);
  const std::string id = liveDocID(b_.VolumeID, s->roomPath);
  ZAR_CHECK(eng->SpliceText(ctx, id, "body", index, del, text));
  const std::string json = ZAR_TRY(eng->ExportJSON(ctx, id));
  const files::Note note = ZAR_TRY(files::ParseNote(json));
  // The edit stays in the document when a peer cannot be told; the caller hears why.
  ZAR_CHECK(publishSyncToPeers(*s));
  return LiveNoteEdit{s->projectPath, note.Title, note.Body};
}

Result<std::string> LiveSessionManager::NoteBody(const base::Context& ctx, std::string_view room_path) {
  const auto s = sessionOf(files::MustSlash(room_path));
  if (!s) return Fail(ErrNotLive);
  return exportBody(ctx, *s);
}

Result<std::string> LiveSessionManager::ExportJoinedNoteJSON(const base::Context& ctx, std::string_view room_path) {
  const auto s = sessionOf(files::MustSlash(room_path));
  if (!s) return Fail(ErrNotLive);
  return crdt::For(root_)->ExportJSON(ctx, liveDocID(b_.VolumeID, s->roomPath));
}

Status LiveSessionManager::sendSyncFrame(const session& s, const std::string& peer) {
  const base::Context bg = base::Context::Background();
  ZAR_CHECK(openLiveNote(bg, s));
  const std::string msg = ZAR_TRY(crdt::For(root_)->GenerateSync(bg, liveDocID(b_.VolumeID, s.roomPath), peer));
  if (msg.empty()) return {};
  // The hub measures the encoded text: a message whose base64 would pass its limit
  // would be dropped there without a word to the sender.
  std::string payload = base::Base64Encode(msg);
  if (payload.size() > kMaxLiveSyncText) {
    return Fail(Errorf("multiplayer: livedoc_sync frame exceeds %d bytes", static_cast<int>(kMaxLiveSyncText)));
  }
  return events_->WriteJSON(syncMessage{"livedoc_sync", s.roomPath, std::move(payload)});
}

Status LiveSessionManager::publishSyncToPeers(const session& s) {
  std::set<std::string> peers;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(s.roomPath);
    if (it != sessions_.end()) peers = it->second.peers;
  }
  for (const std::string& peer : peers) ZAR_CHECK(sendSyncFrame(s, peer));
  return {};
}

Status LiveSessionManager::sendPosition(std::string_view type, std::string_view room_path, int64_t anchor,
                                        int64_t head, std::string_view missing) {
  const std::string p = files::MustSlash(room_path);
  if (!sessionOf(p)) return Fail(std::string(missing));
  return events_->WriteJSON(positionMessage{std::string(type), p, anchor, head});
}

Status LiveSessionManager::PublishCursor(std::string_view room_path, int64_t anchor, int64_t head) {
  return sendPosition("livedoc_cursor", room_path, anchor, head, "multiplayer: join live session before cursor");
}

Status LiveSessionManager::PublishSelection(std::string_view room_path, int64_t anchor, int64_t head) {
  return sendPosition("livedoc_selection", room_path, anchor, head,
                      "multiplayer: join live session before selection");
}

Status LiveSessionManager::ReconcileFromDisk(const base::Context& ctx, std::string_view room_path) {
  const auto s = sessionOf(files::MustSlash(room_path));
  if (!s) return {};
  const noteFile file = ZAR_TRY(readNoteFile(root_, s->projectPath));
  auto eng = crdt::For(root_);
  const std::string id = liveDocID(b_.VolumeID, s->roomPath);
  if (auto loaded = eng->ExportJSON(ctx, id); !loaded) {
    if (loaded.error().Is(crdt::ErrUnknownDocument)) return {};
    return Fail(loaded.error());
  }
  ZAR_CHECK(eng->ImportJSON(ctx, id, file.bytes, kTextKeys));
  const std::string body = ZAR_TRY(exportBody(ctx, *s));
  publishLiveDocUI({.Type = "sync", .VolumeID = b_.VolumeID, .ProjectPath = s->projectPath, .RoomPath = s->roomPath,
                    .Body = body});
  return {};
}

void LiveSessionManager::SetRole(hub::Role role) {
  std::lock_guard lock(mu_);
  role_ = std::move(role);
}

void LiveSessionManager::Close() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, s] : sessions_) paths.push_back(p);
  }
  for (const std::string& p : paths) (void)leave(p);
  // Only this manager's own entry: a newer connection may have registered its own.
  std::unique_lock lock(managersMu);
  auto it = managers.find(liveManagerKey(root_, b_.VolumeID));
  if (it != managers.end() && it->second.get() == this) managers.erase(it);
}

void LiveSessionManager::handleJoin(const hub::LiveDocJoinEvent& ev) {
  if (isSelf(ev.PersonKey, ev.DeviceKey)) return;
  const std::string p = files::MustSlash(ev.Path);
  const std::string peer = livePeerKey(ev.PersonKey, ev.DeviceKey);
  std::optional<session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(p);
    if (it == sessions_.end()) return;
    it->second.peers.insert(peer);
    s = it->second;
  }
  (void)sendSyncFrame(*s, peer);
}

void LiveSessionManager::handleLeave(const hub::LiveDocLeaveEvent& ev) {
  if (isSelf(ev.PersonKey, ev.DeviceKey)) return;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(files::MustSlash(ev.Path));
  if (it != sessions_.end()) it->second.peers.erase(livePeerKey(ev.PersonKey, ev.DeviceKey));
}

Status LiveSessionManager::handleSync(const base::Context& ctx, const hub::LiveDocSyncEvent& ev) {
  if (isSelf(ev.PersonKey, ev.DeviceKey)) return {};
  const std::string p = files::MustSlash(ev.Path);
  const std::string peer = livePeerKey(ev.PersonKey, ev.DeviceKey);
  std::optional<session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(p);
    if (it == sessions_.end()) return {};
    it->second.peers.insert(peer);
    s = it->second;
  }
  auto bytes = base::Base64Decode(ev.Payload);
  if (!bytes) return Fail("multiplayer: livedoc_sync payload must be base64");
  ZAR_CHECK(openLiveNote(ctx, *s));
  ZAR_CHECK(crdt::For(root_)->ReceiveSync(ctx, liveDocID(b_.VolumeID, s->roomPath), peer, *bytes));
  if (auto body = exportBody(ctx, *s)) {
    publishLiveDocUI({.Type = "sync",
                      .VolumeID = b_.VolumeID,
                      .ProjectPath = s->projectPath,
                      .RoomPath = p,
                      .PersonKey = ev.PersonKey,
                      .DeviceKey = ev.DeviceKey,
                      .Body = *body});
  }
  return sendSyncFrame(*s, peer);
}

void LiveSessionManager::publishPosition(std::string_view type, const hub::LiveDocCursorEvent& ev) {
  if (isSelf(ev.PersonKey, ev.DeviceKey)) return;
  const std::string p = files::MustSlash(ev.Path);
  const auto s = sessionOf(p);
  if (!s) return;
  publishLiveDocUI({.Type = std::string(type),
                    .VolumeID = b_.VolumeID,
                    .ProjectPath = s->projectPath,
                    .RoomPath = p,
                    .PersonKey = ev.PersonKey,
                    .DeviceKey = ev.DeviceKey,
                    .Anchor = ev.Anchor,
                    .Head = ev.Head});
}

void LiveSessionManager::handleCursor(const hub::LiveDocCursorEvent& ev) { publishPosition("cursor", ev); }

void LiveSessionManager::handleSelection(const hub::LiveDocCursorEvent& ev) { publishPosition("selection", ev); }

// ---- engine entry points ----

namespace {

Error noLiveSession(std::string_view volume) { return Errorf("multiplayer: no live session for volume %q", volume); }

}  // namespace

Status JoinLiveNote(const Engine& e, const base::Context& ctx, std::string_view volume, std::string_view room_path) {
  auto m = lookupLiveManager(e.Root, volume);
  if (!m) {
    if (auto live = liveSnapshot(e.Root, volume); live && live->connection == "files-only") {
      return Fail("multiplayer: this Hub supports file sharing but not live note editing");
    }
    return Fail(Errorf("multiplayer: no live session for volume %q; sync loop must be connected", volume));
  }
  return m->Join(ctx, files::MustSlash(room_path));
}

Status LeaveLiveNote(const Engine& e, const base::Context& ctx, std::string_view volume, std::string_view room_path) {
  auto m = lookupLiveManager(e.Root, volume);
  if (!m) return Fail(noLiveSession(volume));
  return m->Leave(ctx, files::MustSlash(room_path));
}

Result<LiveNoteEdit> SpliceLiveNoteBody(const Engine& e, const base::Context& ctx, std::string_view volume,
                                        std::string_view room_path, int64_t index, int64_t del,
                                        std::string_view text) {
  auto m = lookupLiveManager(e.Root, volume);
  if (!m) return Fail(noLiveSession(volume));
  return m->SpliceBody(ctx, files::MustSlash(room_path), index, del, text);
}

Result<std::string> LiveNoteBody(const Engine& e, const base::Context& ctx, std::string_view volume,
                                 std::string_view room_path) {
  auto m = lookupLiveManager(e.Root, volume);
  if (!m) return Fail(noLiveSession(volume));
  return m->NoteBody(ctx, files::MustSlash(room_path));
}

Status PublishLiveNoteCursor(const Engine& e, std::string_view volume, std::string_view room_path, int64_t anchor,
                             int64_t head) {
  auto m = lookupLiveManager(e.Root, volume);
  if (!m) return Fail(noLiveSession(volume));
  return m->PublishCursor(files::MustSlash(room_path), anchor, head);
}

Status PublishLiveNoteSelection(const Engine& e, std::string_view volume, std::string_view room_path, int64_t anchor,
                                int64_t head) {
  auto m = lookupLiveManager(e.Root, volume);
  if (!m) return Fail(noLiveSession(volume));
  return m->PublishSelection(files::MustSlash(room_path), anchor, head);
}

}  // namespace zar::multiplayer
