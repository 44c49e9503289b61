#include "multiplayer/status.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "base/unicode.h"
#include "config/bindings.h"
#include "config/multiplayerfiles.h"
#include "multiplayer/pull.h"
#include "multiplayer/push.h"
#include "multiplayer/rooms.h"

namespace zar::multiplayer {

namespace {

constexpr size_t kListedConflicts = 5;
// How many revisions before the cursor the feed shows when the registry has none.
constexpr int64_t kFeedRevisions = 20;
// How many bindings are asked of their hubs at once. A binding's report is mostly
// waiting on its hub, one request after another.
constexpr size_t kParallelBindings = 8;

bool hasFeature(const hub::Capabilities& caps, std::string_view feature) {
  return std::find(caps.Features.begin(), caps.Features.end(), feature) != caps.Features.end();
}

}  // namespace

std::string bindLabel(const config::Config& cfg, const config::MultiplayerBinding& row) {
  if (!base::TrimUnicodeSpace(row.Subpath).empty()) return StoredBindSpec(row);
  for (const config::Volume& v : cfg.Volumes) {
    if (v.ID != row.Volume) continue;
    std::string_view name = base::TrimUnicodeSpace(v.Name);
    if (!name.empty()) return "@" + std::string(name);
    break;
  }
  return "@" + row.Volume;
}

void applyLiveAndHubActivity(const std::string& root, BindingStatus& report, const base::Context& ctx,
                             const Client& client, std::string_view own_key, std::string_view own_name,
                             const config::MultiplayerBinding& row) {
  if (auto live = liveSnapshot(root, row.Volume)) {
    report.Connection = live->connection;
    report.SyncPhase = live->syncPhase;
    report.LastSyncAt = live->lastSyncAt;
    report.Activity = live->activity;
    if (live->syncProgress) report.Progress = *live->syncProgress;
  } else if (report.OutboundPending > 0) {
    report.Connection = "offline";
  }
  if (report.SyncPhase.empty()) report.SyncPhase = "idle";
  const authorResolver resolver = newAuthorResolver(own_key, own_name, report.Participants);
  if (!report.Activity.empty()) {
    report.Activity = refreshActivityDisplayNames(std::move(report.Activity), resolver);
    if (report.Activity.size() > kLiveActivityLimit) report.Activity.resize(kLiveActivityLimit);
    return;
  }
  // The last revisions applied here, the ones after the cursor included: a room whose
  // few revisions are all applied still shows them.
  const int64_t after = std::max<int64_t>(0, row.Cursor - kFeedRevisions);
  auto revisions = client.ListRevisions(ctx, row.RoomID, after);
  if (!revisions) return;
  report.Activity = activityFromRevisions(*revisions, resolver);
  if (report.Activity.size() > kLiveActivityLimit) report.Activity.resize(kLiveActivityLimit);
}

std::string SkippedOperationText(const config::SkippedOperation& op) {
  return "revision " + std::to_string(op.Revision) + ": " + base::Quote(op.Path) + " not applied: " + op.Reason;
}

Result<BindingStatus> bindingStatus(Engine& e, const base::Context& ctx, const config::Config& cfg,
                                    const config::MultiplayerBinding& row) {
  BindTarget bound = ZAR_TRY(ResolveStoredBinding(e.Root, cfg, row));
  BindingStatus s;
  s.Bind = bindLabel(cfg, row);
  s.VolumeID = bound.VolumeID;
  s.HostPath = bound.HostPath;
  s.Hub = row.Hub;
  s.RoomID = row.RoomID;
  s.Cursor = row.Cursor;
  s.Paused = row.Paused;
  s.Closed = row.Closed;
  s.OutboundPending = static_cast<int64_t>(ZAR_TRY(config::OutboundQueueLen(e.Root, bound.VolumeID)));
  s.OutboundParked = static_cast<int64_t>(ZAR_TRY(config::LoadParkedOutbound(e.Root, bound.VolumeID)).size());
  std::vector<std::string> conflicts = ZAR_TRY(ScanConflictPaths(bound.HostPath));
  s.ConflictCount = static_cast<int64_t>(conflicts.size());
  if (conflicts.size() > kListedConflicts) conflicts.resize(kListedConflicts);
  s.Conflicts = std::move(conflicts);
  s.Unshared = unshareablePaths(bound.HostPath);

  if (base::TrimSpace(row.Hub).empty() || base::TrimSpace(row.RoomID).empty()) {
    s.State = "unbound";
    return s;
  }
  ZAR_CHECK(RegisterHubOutbound(row.Hub));
  auto identity = std::make_shared<const Identity>(ZAR_TRY(e.LoadIdentity()));
  const Client client = NewClient(row.Hub).ForRoom(row.RoomID, identity);

  auto room = client.GetRoom(ctx, row.RoomID);
  if (!room) {
    if (row.Closed) {
      s.State = "closed";
    } else if (isNotMember(room.error())) {
      s.State = "forbidden";
      s.LastError = "not a member";
    } else if (s.OutboundPending == 0) {
      s.State = "unreachable";
      s.LastError = room.error().Message();
    } else {
      s.State = "offline";
      s.Connection = "offline";
    }
    if (row.Paused && !row.Closed) s.State = "paused";
    s.SyncPhase = "idle";
    return s;
  }

  const Client second = NewClient(row.Hub).ForRoom(row.RoomID, identity);
  if (auto members = second.ListMembers(ctx, row.RoomID)) {
    for (const hub::RoomMember& m : *members) {
      s.Members.push_back(MemberStatus{m.PersonKey, m.DeviceKey, m.Role.Value});
      if (m.PersonKey == identity->PersonPublic && m.DeviceKey == identity->DevicePublic) {
        s.Role = m.Role.Value;
        s.CanInvite = m.Role == hub::RoleOwner;
        s.CanWrite = m.Role.allowsWrite();
      }
    }
    auto presence = second.ListPresence(ctx, row.RoomID);
    s.Participants = mergeParticipants(*members, presence ? *presence : std::vector<hub::PresenceParticipant>{},
                                       presence ? nullptr : &presence.error());
    if (s.CanInvite) {
      if (auto invites = second.ListInvites(ctx, row.RoomID)) {
        for (const hub::Invitation& inv : *invites) {
          s.Invites.push_back(InviteStatus{inv.Token, inv.Role.Value, inv.ExpiresAt, inv.CreatedAt});
        }
      }
    }
  }
  s.RoomName = room->Room.Name;
  s.Closed = row.Closed || room->Room.ClosedAt > 0;
  s.HubRevision = room->Revision;
  if (s.Cursor < s.HubRevision) s.Pending = s.HubRevision - s.Cursor;
  s.State = "connected";
  if (auto skipped = config::LoadSkippedOperations(e.Root, bound.VolumeID); skipped && !skipped->empty()) {
    s.LastError = SkippedOperationText(skipped->back());
  }
  if (auto caps = second.GetCapabilities(ctx)) {
    if (hasFeature(*caps, "http-polling") && !hasFeature(*caps, "room-events")) s.Connection = "files-only";
  }
  if (row.Paused) s.State = "paused";
  if (s.Closed) s.State = "closed";

  std::string own_name;
  if (auto folder = RequireIdentityFolder(cfg)) {
    if (auto name = LoadDisplayName(*folder)) own_name = std::move(*name);
  }
  for (ParticipantStatus& p : s.Participants) {
    if (p.PersonKey == identity->PersonPublic && p.DisplayName.empty()) p.DisplayName = own_name;
  }
  applyLiveAndHubActivity(e.Root, s, ctx, second, identity->PersonPublic, own_name, row);
  return s;
}

std::vector<Result<BindingStatus>> bindingStatuses(Engine& e, const base::Context& ctx, const config::Config& cfg) {
  const auto& rows = cfg.Multiplayer.Bindings;
  std::vector<Result<BindingStatus>> out;
  out.reserve(rows.size());
  if (rows.size() <= 1) {
    for (const auto& row : rows) out.push_back(bindingStatus(e, ctx, cfg, row));
    return out;
  }
  std::vector<std::optional<Result<BindingStatus>>> done(rows.size());
  std::atomic<size_t> next{0};
  // The report stops at the first binding that fails, so a binding after a failed one
  // is not started: its hub is asked no more than one binding after another would.
  std::atomic<size_t> first_failed{rows.size()};
  auto work = [&] {
    Engine own = e;  // an engine is never shared between threads
    for (size_t i = next++; i < rows.size(); i = next++) {
      if (i > first_failed.load()) continue;
      done[i] = bindingStatus(own, ctx, cfg, rows[i]);
      if (!*done[i]) {
        size_t seen = first_failed.load();
        while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    const size_t n = std::min(rows.size(), kParallelBindings);
    for (size_t w = 0; w < n; ++w) workers.emplace_back(work);
  }
  for (auto& one : done) {
    if (!one) break;
    out.push_back(std::move(*one));
    if (!out.back()) break;
  }
  return out;
}

Result<ProjectStatus> Status(Engine& e, const base::Context& ctx) {
  const config::Config cfg = *ZAR_TRY(e.Config());
  ProjectStatus report;
  report.Project = e.Root;
  report.IdentityFolder = std::string(base::TrimUnicodeSpace(cfg.Multiplayer.IdentityFolder));
  report.Hub = std::string(base::TrimUnicodeSpace(cfg.Multiplayer.Hub));
  if (!report.IdentityFolder.empty()) report.DisplayName = ZAR_TRY(LoadDisplayName(report.IdentityFolder));
  for (auto& one : bindingStatuses(e, ctx, cfg)) report.Bindings.push_back(ZAR_TRY(std::move(one)));
  return report;
}

zar::Status Leave(Engine& e, std::string_view volume) {
  const config::Config cfg = *ZAR_TRY(e.Config());
  std::vector<std::string> volumes;
  if (!volume.empty()) {
    volumes.emplace_back(volume);
  } else {
    for (const config::MultiplayerBinding& row : cfg.Multiplayer.Bindings) volumes.push_back(row.Volume);
  }
  for (const std::string& v : volumes) ZAR_CHECK(requireNoPending(e, v));
  const int removed = ZAR_TRY(config::RemoveMultiplayerBindings(e.Root, volume));
  if (removed == 0) {
    if (volume.empty()) return Fail("multiplayer: no active multiplayer binding");
    return Fail(Errorf("multiplayer: no binding for volume %q", volume));
  }
  // The parked list and the outbound snapshots stay: they are local data that was
  // never sent.
  for (const std::string& v : volumes) {
    ZAR_CHECK(config::ClearOutboundQueue(e.Root, v));
    ZAR_CHECK(config::RemoveMultiplayerBaseline(e.Root, v));
  }
  return {};
}

}  // namespace zar::multiplayer
