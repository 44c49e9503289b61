// The state of sharing in a project, one report per call: the identity, the default hub
// and, per binding, the room as the hub sees it, who is in it and online, open
// invitations, what is not yet pulled or sent, conflict copies, the background sync's
// live state and a feed of recent activity. Hub failures become states, never errors.
// Leave ends sharing for one binding or all of them. Neither keeps state between calls.
//
// The function Status hides the type Status inside this namespace for whatever follows
// this header: the package headers it may need come first, and a file including it
// stays out of unity batches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "multiplayer/client.h"
#include "multiplayer/engine.h"
#include "multiplayer/live_state.h"
#include "multiplayer/pull.h"
#include "multiplayer/push.h"
#include "multiplayer/rooms.h"

namespace zar::multiplayer {

struct MemberStatus {
  std::string PersonKey;
  std::string DeviceKey;
  std::string Role;

  bool operator==(const MemberStatus&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("personKey", &MemberStatus::PersonKey),
                        json::Field("deviceKey", &MemberStatus::DeviceKey), json::Field("role", &MemberStatus::Role));
  }
};

struct InviteStatus {
  std::string Token;
  std::string Role;
  int64_t ExpiresAt = 0;  // Unix seconds
  int64_t CreatedAt = 0;

  bool operator==(const InviteStatus&) const = default;
  static constexpr auto JsonFields() {
    // The token is left out where the workspace server withholds it from a reader.
    return json::Fields(json::Field("token", &InviteStatus::Token, json::OmitEmpty),
                        json::Field("role", &InviteStatus::Role),
                        json::Field("expiresAt", &InviteStatus::ExpiresAt),
                        json::Field("createdAt", &InviteStatus::CreatedAt));
  }
};

struct BindingStatus {
  std::string Bind;
  std::string VolumeID;
  std::string HostPath;
  std::string Hub;
  std::string RoomID;
  std::string RoomName;
  std::string Role;
  bool CanInvite = false;
  bool CanWrite = false;
  std::vector<MemberStatus> Members;
  std::vector<ParticipantStatus> Participants;
  std::vector<InviteStatus> Invites;
  int64_t Cursor = 0;
  int64_t HubRevision = 0;
  int64_t Pending = 0;          // hub revisions not yet applied here
  int64_t OutboundPending = 0;  // queued changesets
  int64_t OutboundParked = 0;   // changesets the hub refused for good, kept aside
  std::string Connection;       // "connected", "degraded", "offline" or "files-only"
  std::string SyncPhase;        // "idle", "inbound", "outbound" or "upload"
  std::optional<SyncProgress> Progress;
  int64_t LastSyncAt = 0;
  std::vector<ActivityEntry> Activity;
  int64_t ConflictCount = 0;
  std::vector<std::string> Conflicts;  // the first five
  // Files and folders that cannot be shared as named (a backslash in the name).
  std::vector<std::string> Unshared;
  std::string State;  // "unbound", "connected", "paused", "closed", "forbidden", "unreachable" or "offline"
  std::string LastError;
  bool Paused = false;
  bool Closed = false;

  bool operator==(const BindingStatus&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using S = BindingStatus;
    return json::Fields(
        Field("bind", &S::Bind), Field("volumeId", &S::VolumeID), Field("hostPath", &S::HostPath),
        Field("hub", &S::Hub), Field("roomId", &S::RoomID), Field("roomName", &S::RoomName, OmitEmpty),
        Field("role", &S::Role, OmitEmpty), Field("canInvite", &S::CanInvite, OmitEmpty),
        Field("canWrite", &S::CanWrite, OmitEmpty), Field("members", &S::Members, OmitEmpty),
        Field("participants", &S::Participants, OmitEmpty), Field("invites", &S::Invites, OmitEmpty),
        Field("cursor", &S::Cursor), Field("hubRevision", &S::HubRevision, OmitEmpty),
        Field("pending", &S::Pending, OmitEmpty), Field("outboundPending", &S::OutboundPending, OmitEmpty),
        Field("outboundParked", &S::OutboundParked, OmitEmpty), Field("connection", &S::Connection, OmitEmpty),
        Field("syncPhase", &S::SyncPhase, OmitEmpty), Field("syncProgress", &S::Progress, OmitEmpty),
        Field("lastSyncAt", &S::LastSyncAt, OmitEmpty), Field("activity", &S::Activity, OmitEmpty),
        Field("conflictCount", &S::ConflictCount, OmitEmpty), Field("conflicts", &S::Conflicts, OmitEmpty),
        Field("unshared", &S::Unshared, OmitEmpty),
        Field("state", &S::State), Field("lastError", &S::LastError, OmitEmpty),
        Field("paused", &S::Paused, OmitEmpty), Field("closed", &S::Closed, OmitEmpty));
  }
};

struct ProjectStatus {
  std::string Project;
  std::string IdentityFolder;
  std::string DisplayName;
  std::string Hub;
  std::vector<BindingStatus> Bindings;  // null in JSON when there is none

  bool operator==(const ProjectStatus&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("project", &ProjectStatus::Project),
                        json::Field("identityFolder", &ProjectStatus::IdentityFolder, json::OmitEmpty),
                        json::Field("displayName", &ProjectStatus::DisplayName, json::OmitEmpty),
                        json::Field("hub", &ProjectStatus::Hub, json::OmitEmpty),
                        json::Field("bindings", &ProjectStatus::Bindings, json::NullIfEmpty));
  }
};

// The report of the project of e; the first error of configuration, identity, folder
// scan or a binding that no longer resolves fails it whole.
Result<ProjectStatus> Status(Engine& e, const base::Context& ctx);
// Removes the binding of volume (every binding when empty) with its queue and baseline
// once nothing is waiting to be sent; files, conflict copies, parked changesets and
// the room on the hub are left as they are.
zar::Status Leave(Engine& e, std::string_view volume);

Result<BindingStatus> bindingStatus(Engine& e, const base::Context& ctx, const config::Config& cfg,
                                    const config::MultiplayerBinding& row);
// The report of every binding of cfg in binding order, up to eight asked at once. The
// list ends at the first failed binding, which is its last element.
std::vector<Result<BindingStatus>> bindingStatuses(Engine& e, const base::Context& ctx, const config::Config& cfg);
// Fills the live values and the activity feed of report from the registry, or from the
// hub's recent revisions when the registry has no feed.
void applyLiveAndHubActivity(const std::string& root, BindingStatus& report, const base::Context& ctx,
                             const Client& client, std::string_view own_key, std::string_view own_name,
                             const config::MultiplayerBinding& row);
// "@home/<sub>" for a home subfolder, "@" and the volume's name, or "@" and its id.
std::string bindLabel(const config::Config& cfg, const config::MultiplayerBinding& row);

}  // namespace zar::multiplayer
