#include "multiplayer/rooms.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/bindings.h"
#include "config/multiplayerfiles.h"
#include "config/writer.h"
#include "multiplayer/client.h"
#include "multiplayer/faults.h"
#include "multiplayer/pull.h"
#include "multiplayer/push.h"
#include "multiplayer/transfer.h"
#include "platform/dirs.h"

namespace zar::multiplayer {

namespace {

Error noBinding(std::string_view volume) { return Errorf("multiplayer: no binding for volume %q", volume); }

Result<Binding> requireBinding(Engine& e, std::string_view volume) {
  auto found = ZAR_TRY(e.ActiveBinding(volume));
  if (!found) return Fail(noBinding(volume));
  return std::move(*found);
}

std::string storedHub(std::string_view hub_url) {
  std::string out(base::TrimSpace(hub_url));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The folder of bind with the identity loaded and kept outside it. When the project
// has no identity folder and may take the default one, the default is used here and
// stored only once the hub has accepted: a refused operation leaves config.toml as it was.
struct boundFolder {
  BindTarget target;
  std::shared_ptr<const Identity> identity;
  std::string defaultFolder;  // to store as the identity folder; empty when one is set
};

Result<boundFolder> prepareBind(Engine& e, std::string_view bind, bool may_default) {
  boundFolder b;
  std::string folder;
  const auto cfg = ZAR_TRY(e.Config());
  if (may_default && base::TrimUnicodeSpace(cfg->Multiplayer.IdentityFolder).empty()) {
    auto dir = platform::UserConfigDir();
    if (!dir) return Fail(Errorf("multiplayer: cannot find the user configuration folder: %w", dir.error()));
    folder = base::Join(*dir, "zar", "identity");
    ZAR_CHECK(ValidateIdentityAgainstBindings(folder, e.Root, *cfg));
    b.defaultFolder = folder;
  } else {
    folder = ZAR_TRY(RequireIdentityFolder(*cfg));
  }
  b.target = ZAR_TRY(resolveBindVolume(e.Root, bind, *cfg));
  ZAR_CHECK(ValidateIdentityNotInRoom(folder, b.target.HostPath));
  Identity id = ZAR_TRY(LoadOrCreateIdentity(folder, base::Join(e.Root, ".zevarizov", "multiplayer", "device.key")));
  b.identity = std::make_shared<const Identity>(std::move(id));
  return b;
}

Result<Binding> saveBinding(Engine& e, const boundFolder& b, const std::string& hub, const std::string& room,
                            bool set_default_hub) {
  if (!b.defaultFolder.empty()) ZAR_CHECK(e.SetIdentityFolder(b.defaultFolder));
  const BindTarget& target = b.target;
  config::MultiplayerBinding row;
  row.Volume = target.VolumeID;
  row.Subpath = target.Subpath;
  row.Hub = hub;
  row.RoomID = room;
  ZAR_CHECK(config::SaveMultiplayerBinding(e.Root, row));
  if (set_default_hub) ZAR_CHECK(config::SetString(e.Root, "multiplayer", "hub", hub));
  return Binding{target.VolumeID, target.Subpath, target.HostPath, hub, room, 0};
}

// The binding of volume, the identity and a client for the binding's room.
struct roomAccess {
  Binding binding;
  std::shared_ptr<const Identity> identity;
  Client client;
};

Result<roomAccess> openRoom(Engine& e, Binding binding) {
  Identity id = ZAR_TRY(e.LoadIdentity());
  ZAR_CHECK(RegisterHubOutbound(binding.Hub));
  auto identity = std::make_shared<const Identity>(std::move(id));
  Client client = NewClient(binding.Hub).ForRoom(binding.RoomID, identity);
  return roomAccess{std::move(binding), std::move(identity), std::move(client)};
}

Result<roomAccess> openRoom(Engine& e, std::string_view volume) {
  return openRoom(e, ZAR_TRY(requireBinding(e, volume)));
}

}  // namespace

// ---- creating and joining ----

Result<Binding> CreateRoom(Engine& e, const base::Context& ctx, std::string_view hub_url, std::string_view bind,
                           std::string_view name) {
  boundFolder b = ZAR_TRY(prepareBind(e, bind, true));
  ZAR_CHECK(RegisterHubOutbound(hub_url));
  const std::string hub = storedHub(hub_url);
  Client client = NewClient(hub).ForRoom("", b.identity);
  hub::Room room = ZAR_TRY(client.CreateRoom(ctx, name));
  ZAR_CHECK(client.JoinRoom(ctx, room.ID, b.identity));
  return saveBinding(e, b, hub, room.ID, true);
}

Result<Binding> JoinRoom(Engine& e, const base::Context& ctx, std::string_view hub_url, std::string_view bind,
                         std::string_view room_id) {
  boundFolder b = ZAR_TRY(prepareBind(e, bind, false));
  ZAR_CHECK(RegisterHubOutbound(hub_url));
  const std::string hub = storedHub(hub_url);
  const std::string room(base::TrimSpace(room_id));
  ZAR_CHECK(NewClient(hub).ForRoom("", b.identity).JoinRoom(ctx, room, b.identity));
  return saveBinding(e, b, hub, room, false);
}

Result<Binding> JoinViaInvite(Engine& e, const base::Context& ctx, std::string_view hub_url, std::string_view bind,
                              std::string_view invite) {
  InviteInput in = ZAR_TRY(ParseInviteInput(invite, hub_url));
  boundFolder b = ZAR_TRY(prepareBind(e, bind, true));
  ZAR_CHECK(RegisterHubOutbound(in.Hub));
  const std::string hub = storedHub(in.Hub);
  auto accepted = ZAR_TRY(NewClient(hub).ForRoom("", b.identity).AcceptInvite(ctx, in.Token, b.identity));
  return saveBinding(e, b, hub, accepted.Room.ID, true);
}

// ---- room administration ----

Result<std::string> Invite(Engine& e, const base::Context& ctx, std::string_view volume, std::string_view role,
                           int64_t ttl_seconds) {
  roomAccess r = ZAR_TRY(openRoom(e, volume));
  hub::Invitation inv = ZAR_TRY(r.client.CreateInvite(ctx, r.binding.RoomID, role, ttl_seconds));
  return FormatInviteURL(r.binding.Hub, inv.Token);
}

Status RevokeInvite(Engine& e, const base::Context& ctx, std::string_view volume, std::string_view invite) {
  Binding binding = ZAR_TRY(requireBinding(e, volume));
  InviteInput in;
  if (auto parsed = ParseInviteInput(invite, binding.Hub)) {
    in = std::move(*parsed);
  } else {
    in = InviteInput{binding.Hub, std::string(base::TrimSpace(invite))};
  }
  if (in.Hub != binding.Hub) {
    return Fail(Errorf("multiplayer: invitation hub %q does not match binding hub %q", in.Hub, binding.Hub));
  }
  roomAccess r = ZAR_TRY(openRoom(e, std::move(binding)));
  return r.client.RevokeInvite(ctx, in.Token);
}

Status RevokeMember(Engine& e, const base::Context& ctx, std::string_view volume, std::string_view person) {
  roomAccess r = ZAR_TRY(openRoom(e, volume));
  const std::string key(base::TrimSpace(person));
  if (key.empty()) return Fail("multiplayer: --person is required");
  return r.client.RevokeMember(ctx, r.binding.RoomID, key);
}

Status SetMemberRole(Engine& e, const base::Context& ctx, std::string_view volume, std::string_view person,
                     std::string_view role) {
  roomAccess r = ZAR_TRY(openRoom(e, volume));
  return r.client.SetMemberRole(ctx, r.binding.RoomID, person, role);
}

Status CloseRoom(Engine& e, const base::Context& ctx, std::string_view volume) {
  Binding binding = ZAR_TRY(requireBinding(e, volume));
  ZAR_CHECK(requireNoPending(e, volume));
  roomAccess r = ZAR_TRY(openRoom(e, std::move(binding)));
  ZAR_CHECK(r.client.CloseRoom(ctx, r.binding.RoomID));
  ZAR_CHECK(config::SetMultiplayerBindingFlag(e.Root, volume, "closed", true));
  return {};
}

Status SetPaused(Engine& e, std::string_view volume, bool paused) {
  ZAR_CHECK(requireBinding(e, volume));
  ZAR_CHECK(config::SetMultiplayerBindingFlag(e.Root, volume, "paused", paused));
  return {};
}

Status requireNoPending(Engine& e, std::string_view volume) {
  const size_t queued = ZAR_TRY(config::OutboundQueueLen(e.Root, std::string(volume)));
  if (queued > 0) {
    return Fail(Errorf(
        "multiplayer: %d local change batches have not reached the hub; reconnect and wait for sync before stopping "
        "sharing",
        static_cast<int64_t>(queued)));
  }
  Binding binding = ZAR_TRY(requireBinding(e, volume));
  auto stored = ZAR_TRY(config::LoadMultiplayerBaseline(e.Root, binding.VolumeID));
  PathHashes state;
  if (stored.Found && stored.Cursor == binding.Cursor) {
    state = std::move(stored.Paths);
  } else {
    auto check = [&]() -> Result<PathHashes> {
      Identity id = ZAR_TRY(e.LoadIdentity());
      const Client client =
          NewClient(binding.Hub).ForRoom(binding.RoomID, std::make_shared<const Identity>(std::move(id)));
      // Asked without the caller's cancellation: a stop must not read as "nothing unsent".
      return stateAtRevision(base::Context::Background(), client, binding.RoomID, binding.Cursor);
    }();
    if (!check) {
      return Fail(Errorf("multiplayer: cannot check unsent files; reconnect before stopping sharing: %w",
                         check.error()));
    }
    state = std::move(*check);
  }
  auto paths = ZAR_TRY(localTreePaths(binding.HostPath, state, ZAR_TRY(e.Config())->Scan));
  const std::vector<Operation> ops = buildLocalOps(binding.HostPath, state, paths);
  if (ops.empty()) return {};
  return Fail(Errorf("multiplayer: %d local file changes have not reached the hub; resume sharing and wait for sync",
                     static_cast<int64_t>(ops.size())));
}

// ---- push and pull ----

namespace {

// Pulls the binding through wanted with conflict copies of local edits, from the
// baseline a binding task would start from; writes the cursor and the baseline.
Status pullBindingThrough(Engine& e, const base::Context& ctx, const roomAccess& r, int64_t wanted) {
  syncState st;
  st.replace(ZAR_TRY(baselineForBinding(ctx, r.client, e.Root, r.binding)));
  SyncManager mgr(e);
  return mgr.pullFrom(ctx, r.client, st, wanted, r.binding);
}

Result<int64_t> storedCursor(Engine& e, std::string_view volume) {
  Binding b = ZAR_TRY(requireBinding(e, volume));
  return b.Cursor;
}

}  // namespace

Result<int64_t> PushFile(Engine& e, const base::Context& ctx, std::string_view volume, std::string_view path) {
  Binding binding = ZAR_TRY(requireBinding(e, volume));
  std::string rel = base::ToSlash(base::TrimSpace(path));
  if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  Operation op{.Op = "create", .Path = rel};
  ZAR_CHECK(ValidateChangesetPaths({op}));
  const std::string host_file = base::Join(binding.HostPath, rel);
  // A file whose own name holds a backslash: the room would read a folder there.
  const std::string raw(base::TrimSpace(path));
  if (raw.find('\\') != std::string::npos && !base::Exists(host_file)) {
    if (auto named = base::Lstat(base::Join(binding.HostPath, raw)); named && named->IsRegular()) {
      return Fail(Errorf("multiplayer: room paths read \"\\\" as a folder separator: rename %q to share it", raw));
    }
  }

  roomAccess r = ZAR_TRY(openRoom(e, std::move(binding)));
  hub::Role role = ZAR_TRY(lookupMemberRole(ctx, r.client, r.binding.RoomID, *r.identity));
  if (role != hub::RoleOwner && role != hub::RoleEditor) return Fail(ErrReaderRole);

  // What earlier runs queued goes first, in order; the flush pulls what it sends, so
  // the binding is read again after it.
  bool flushed = false;
  syncState st;
  {
    st.replace(ZAR_TRY(baselineForBinding(ctx, r.client, e.Root, r.binding)));
    st.setRole(role);
    SyncManager mgr(e);
    auto row = mgr.bindingRow(r.binding.VolumeID);
    flushed = !(row && row->Paused);
    ZAR_CHECK(mgr.flushOutbound(ctx, r.client, st, r.binding));
    r.binding = ZAR_TRY(requireBinding(e, volume));
  }
  const std::string id = ZAR_TRY(randomChangesetID());
  // Queued under its id, so a changeset the hub committed before its answer was lost is
  // answered as a replay when sent again, never as a second revision.
  auto queued = [&](const Error& why) -> Result<int64_t> {
    if (op.Hash.empty()) op.Hash = ZAR_TRY(fileHash(ctx, host_file));
    ZAR_CHECK(enqueueOutbound(e.Root, *r.identity, r.binding.Cursor, {op}, r.binding, id));
    // In the baseline as queued, so the pull of its revision takes the file for this
    // device's own version.
    st.apply({op});
    ZAR_CHECK(config::SaveMultiplayerBaseline(e.Root, r.binding.VolumeID, r.binding.Cursor, st.snapshot()));
    return Fail(Errorf("%w: %s is queued and goes with the next push or watch", why, rel));
  };
  if (flushed && ZAR_TRY(config::OutboundQueueLen(e.Root, r.binding.VolumeID)) > 0) {
    // The hub went away during the flush: this change waits behind the ones queued.
    return queued(Errorf("multiplayer: hub unreachable"));
  }
  ZAR_CHECK(syncFault("push-upload"));
  auto uploaded = r.client.UploadFile(ctx, r.binding.RoomID, host_file);
  if (!uploaded) {
    if (!isHubUnreachable(&uploaded.error())) return Fail(uploaded.error());
    return queued(uploaded.error());
  }
  op.Hash = std::move(*uploaded);
  auto submitted = r.client.SubmitChangeset(ctx, id, r.binding.RoomID, r.binding.Cursor, r.identity->PersonPublic,
                                            r.identity->DevicePublic, {op});
  if (!submitted) {
    if (!isHubUnreachable(&submitted.error())) return Fail(submitted.error());
    return queued(submitted.error());
  }
  const int64_t revision = *submitted;
  // Revisions of others between the cursor and this one are applied before the
  // cursor moves past them, or their files would later be sent back as stale edits.
  ZAR_CHECK(pullBindingThrough(e, ctx, r, revision));
  return revision;
}

Result<int64_t> Pull(Engine& e, const base::Context& ctx, std::string_view volume) {
  roomAccess r = ZAR_TRY(openRoom(e, volume));
  auto listed = ZAR_TRY(r.client.ListRevisions(ctx, r.binding.RoomID, r.binding.Cursor));
  int64_t last = r.binding.Cursor;
  for (const hub::Revision& rev : listed) last = std::max(last, rev.Number);
  if (last > r.binding.Cursor) {
    // The sync loop's pull: a local edit an incoming revision would overwrite is kept
    // as a conflict copy first.
    ZAR_CHECK(pullBindingThrough(e, ctx, r, last));
    return storedCursor(e, volume);
  }
  syncState st;
  PathHashes known;
  if (auto manifest = r.client.GetManifest(ctx, r.binding.RoomID)) {
    for (const hub::ManifestEntry& entry : manifest->Entries) known[entry.Path] = entry.Hash;
  }
  st.replace(std::move(known));
  SyncManager mgr(e);
  ZAR_CHECK(mgr.hydrateFromManifest(ctx, r.client, st, {}, r.binding));
  return r.binding.Cursor;
}

}  // namespace zar::multiplayer
