// The hub's wire records: the protocol's name and header, the bodies of its routes'
// requests and answers, and the announcements it sends over a room's event socket.
// Both ends speak them: the hub's server and the multiplayer client include this
// header, and neither needs the other's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "hub/records.h"

namespace zar::hub {

// A revision the room accepted; devices fetch its changeset themselves.
struct RevisionEvent {
  std::string Type = "revision";
  std::string Room;
  int64_t Revision = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &RevisionEvent::Type), json::Field("room", &RevisionEvent::Room),
                        json::Field("revision", &RevisionEvent::Revision));
  }
};

// One device present in a room; also the element of the presence route's answer.
struct PresenceParticipant {
  std::string PersonKey;
  std::string DeviceKey;
  std::string DisplayName;
  std::string ActivePath;

  bool operator==(const PresenceParticipant&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("personKey", &PresenceParticipant::PersonKey),
                        json::Field("deviceKey", &PresenceParticipant::DeviceKey),
                        json::Field("displayName", &PresenceParticipant::DisplayName, json::OmitEmpty),
                        json::Field("activePath", &PresenceParticipant::ActivePath, json::OmitEmpty));
  }
};

// A room's presence list. Absent (written as null) when the room has no entries at all,
// empty (written as []) when every entry outlived its lease but is not swept yet.
using PresenceList = std::optional<std::vector<PresenceParticipant>>;

struct PresenceEvent {
  std::string Type = "presence";
  std::string Room;
  PresenceList Participants;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &PresenceEvent::Type), json::Field("room", &PresenceEvent::Room),
                        json::Field("participants", &PresenceEvent::Participants));
  }
};

// The answer to the connection that joined a document.
struct LiveDocJoinAck {
  std::string Type = "livedoc_join";
  std::string Room;
  std::string Path;
  bool OK = true;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &LiveDocJoinAck::Type), json::Field("room", &LiveDocJoinAck::Room),
                        json::Field("path", &LiveDocJoinAck::Path), json::Field("ok", &LiveDocJoinAck::OK));
  }
};

// Tells the other connections of a document that a device joined it. The keys in
// every relayed event are the sending connection's verified ones.
struct LiveDocJoinEvent {
  std::string Type = "livedoc_join";
  std::string Room;
  std::string Path;
  std::string PersonKey;
  std::string DeviceKey;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &LiveDocJoinEvent::Type), json::Field("room", &LiveDocJoinEvent::Room),
                        json::Field("path", &LiveDocJoinEvent::Path),
                        json::Field("personKey", &LiveDocJoinEvent::PersonKey),
                        json::Field("deviceKey", &LiveDocJoinEvent::DeviceKey));
  }
};

struct LiveDocLeaveEvent {
  std::string Type = "livedoc_leave";
  std::string Room;
  std::string Path;
  std::string PersonKey;
  std::string DeviceKey;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &LiveDocLeaveEvent::Type), json::Field("room", &LiveDocLeaveEvent::Room),
                        json::Field("path", &LiveDocLeaveEvent::Path),
                        json::Field("personKey", &LiveDocLeaveEvent::PersonKey),
                        json::Field("deviceKey", &LiveDocLeaveEvent::DeviceKey));
  }
};

// A document sync payload, relayed as the text received.
struct LiveDocSyncEvent {
  std::string Type = "livedoc_sync";
  std::string Room;
  std::string Path;
  std::string PersonKey;
  std::string DeviceKey;
  std::string Payload;

  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("type", &LiveDocSyncEvent::Type), json::Field("room", &LiveDocSyncEvent::Room),
        json::Field("path", &LiveDocSyncEvent::Path), json::Field("personKey", &LiveDocSyncEvent::PersonKey),
        json::Field("deviceKey", &LiveDocSyncEvent::DeviceKey), json::Field("payload", &LiveDocSyncEvent::Payload));
  }
};

// A cursor ("livedoc_cursor") or, with that type, a selection ("livedoc_selection").
struct LiveDocCursorEvent {
  std::string Type = "livedoc_cursor";
  std::string Room;
  std::string Path;
  std::string PersonKey;
  std::string DeviceKey;
  int64_t Anchor = 0;
  int64_t Head = 0;

  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("type", &LiveDocCursorEvent::Type), json::Field("room", &LiveDocCursorEvent::Room),
        json::Field("path", &LiveDocCursorEvent::Path), json::Field("personKey", &LiveDocCursorEvent::PersonKey),
        json::Field("deviceKey", &LiveDocCursorEvent::DeviceKey), json::Field("anchor", &LiveDocCursorEvent::Anchor),
        json::Field("head", &LiveDocCursorEvent::Head));
  }
};
using LiveDocSelectionEvent = LiveDocCursorEvent;

inline constexpr std::string_view HubProtocol = "zar.multiplayer.hub/v1";
inline constexpr std::string_view ProtocolHeader = "X-Zar-Multiplayer-Protocol";

struct CreateRoomRequest {
  std::string Name;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &CreateRoomRequest::Name, json::OmitEmpty));
  }
};

struct CreateRoomResponse {
  hub::Room Room;
  static constexpr auto JsonFields() { return json::Fields(json::Field("room", &CreateRoomResponse::Room)); }
};

struct JoinRoomRequest {
  hub::Member Member;
  hub::Role Role;  // read and not used: the device gets the role its person holds
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("member", &JoinRoomRequest::Member),
                        json::Field("role", &JoinRoomRequest::Role, json::OmitEmpty));
  }
};

struct SetMemberRoleRequest {
  std::string PersonKey;
  hub::Role Role;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("personKey", &SetMemberRoleRequest::PersonKey),
                        json::Field("role", &SetMemberRoleRequest::Role));
  }
};

struct RevokeMemberRequest {
  std::string PersonKey;
  std::string DeviceKey;  // empty: every device of the person
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("personKey", &RevokeMemberRequest::PersonKey),
                        json::Field("deviceKey", &RevokeMemberRequest::DeviceKey, json::OmitEmpty));
  }
};

struct ListMembersResponse {
  std::vector<RoomMember> Members;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("members", &ListMembersResponse::Members, json::NullIfEmpty));
  }
};

struct CreateInviteRequest {
  hub::Role Role;
  int64_t TTLSeconds = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("role", &CreateInviteRequest::Role, json::OmitEmpty),
                        json::Field("ttlSeconds", &CreateInviteRequest::TTLSeconds, json::OmitEmpty));
  }
};

struct CreateInviteResponse {
  Invitation Invite;
  static constexpr auto JsonFields() { return json::Fields(json::Field("invite", &CreateInviteResponse::Invite)); }
};

struct ListInvitesResponse {
  std::vector<Invitation> Invites;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("invites", &ListInvitesResponse::Invites, json::NullIfEmpty));
  }
};

struct AcceptInviteRequest {
  hub::Member Member;
  static constexpr auto JsonFields() { return json::Fields(json::Field("member", &AcceptInviteRequest::Member)); }
};

struct AcceptInviteResponse {
  hub::Room Room;
  hub::Role Role;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("room", &AcceptInviteResponse::Room),
                        json::Field("role", &AcceptInviteResponse::Role));
  }
};

struct ListPresenceResponse {
  PresenceList Participants;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("participants", &ListPresenceResponse::Participants));
  }
};

struct ListRevisionsResponse {
  std::vector<Revision> Revisions;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("revisions", &ListRevisionsResponse::Revisions, json::NullIfEmpty));
  }
};

struct Capabilities {
  std::string Authentication;
  std::string Audience;
  std::string Protocol;
  std::vector<std::string> Features;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("authentication", &Capabilities::Authentication, json::OmitEmpty),
                        json::Field("audience", &Capabilities::Audience, json::OmitEmpty),
                        json::Field("protocol", &Capabilities::Protocol),
                        json::Field("features", &Capabilities::Features, json::NullIfEmpty));
  }
};

// The state of a hub: what the running hub answers, and what the offline status reads.
struct HubStatus {
  std::string State;  // "running" or "stopped"
  int64_t PID = 0;
  std::string Listen;
  std::string Protocol;
  std::string StartedAt;  // RFC 3339, UTC
  int64_t RoomCount = 0;  // closed rooms included
  int64_t BlobBytes = 0;  // finished blob files only
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("state", &HubStatus::State), json::Field("pid", &HubStatus::PID, json::OmitEmpty),
                        json::Field("listen", &HubStatus::Listen, json::OmitEmpty),
                        json::Field("protocol", &HubStatus::Protocol, json::OmitEmpty),
                        json::Field("startedAt", &HubStatus::StartedAt, json::OmitEmpty),
                        json::Field("roomCount", &HubStatus::RoomCount),
                        json::Field("blobBytes", &HubStatus::BlobBytes));
  }
};

// The body of every refusal.
struct ErrorBody {
  std::string Error;
  static constexpr auto JsonFields() { return json::Fields(json::Field("error", &ErrorBody::Error)); }
};

}  // namespace zar::hub
