// The hub's vocabulary: the records its store keeps and its HTTP API sends, the forms of
// the identifiers it makes, the normalisation every blob reference goes through, and the
// sentinel errors of the store and of request authorisation. Times are whole Unix
// seconds; revisions count from 1 per room. Plain data; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "hub/operation.h"

namespace zar::hub {

// A member's role in a room. Any stored text other than the three below counts as no
// membership, so a role read from the database is kept as the text it was.
struct Role {
  std::string Value;

  // "owner", "editor" or "reader", compared exactly.
  bool valid() const;
  // Owners and editors may submit changesets.
  bool allowsWrite() const;
  bool operator==(const Role&) const = default;
};
inline const Role RoleOwner{"owner"};
inline const Role RoleEditor{"editor"};
inline const Role RoleReader{"reader"};
void JsonEncode(json::Writer& w, const Role& r);
Status JsonDecode(json::Parser& p, Role& r);
bool JsonIsEmpty(const Role& r);

// What an author submits.
struct Changeset {
  std::string ID;
  std::string RoomID;
  int64_t BaseRevision = 0;  // 0 = the empty room
  std::string AuthorPerson;  // public keys, 64 hex digits
  std::string AuthorDevice;
  std::vector<Operation> Operations;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Changeset::ID), json::Field("room", &Changeset::RoomID),
                        json::Field("baseRevision", &Changeset::BaseRevision),
                        json::Field("authorPerson", &Changeset::AuthorPerson),
                        json::Field("authorDevice", &Changeset::AuthorDevice),
                        json::Field("operations", &Changeset::Operations, json::NullIfEmpty));
  }
};

struct SubmitChangesetResponse {
  // The revision now holding the changeset, or the current one when rebasing left it empty.
  int64_t Revision = 0;
  bool StaleBase = false;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("revision", &SubmitChangesetResponse::Revision),
                        json::Field("staleBase", &SubmitChangesetResponse::StaleBase, json::OmitEmpty));
  }
};

// One file of a manifest. The hub writes "file" entries without a size.
struct ManifestEntry {
  std::string Path;
  std::string Type;
  std::string Hash;  // as the last create or update gave it
  int64_t Size = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &ManifestEntry::Path), json::Field("type", &ManifestEntry::Type),
                        json::Field("hash", &ManifestEntry::Hash, json::OmitEmpty),
                        json::Field("size", &ManifestEntry::Size, json::OmitEmpty));
  }
};

// A room's file list at a revision (0 before the first changeset).
struct Manifest {
  std::string RoomID;
  int64_t Revision = 0;
  std::vector<ManifestEntry> Entries;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("room", &Manifest::RoomID), json::Field("revision", &Manifest::Revision),
                        json::Field("entries", &Manifest::Entries, json::NullIfEmpty));
  }
};

// One accepted changeset in a room's history; the operations are the rebased ones when
// the base was stale, the base revision the one the author sent.
struct Revision {
  int64_t Number = 0;
  hub::Changeset Changeset;
  int64_t SubmittedAt = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("revision", &Revision::Number), json::Field("changeset", &Revision::Changeset),
                        json::Field("submittedAt", &Revision::SubmittedAt, json::OmitEmpty));
  }
};

struct Room {
  std::string ID;        // randomID
  std::string Name;      // free text, not validated
  int64_t ClosedAt = 0;  // 0 while open

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Room::ID), json::Field("name", &Room::Name, json::OmitEmpty),
                        json::Field("closedAt", &Room::ClosedAt, json::OmitEmpty));
  }
};

struct RoomInfo {
  hub::Room Room;
  int64_t Revision = 0;  // the room's current manifest revision

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("room", &RoomInfo::Room), json::Field("revision", &RoomInfo::Revision));
  }
};

// The identity named in join and invitation-accept requests, and a room's creator.
struct Member {
  std::string PersonKey;
  std::string DeviceKey;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("personKey", &Member::PersonKey), json::Field("deviceKey", &Member::DeviceKey));
  }
};

// One row of a room's member list; a person appears once per device.
struct RoomMember {
  std::string PersonKey;
  std::string DeviceKey;
  hub::Role Role;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("personKey", &RoomMember::PersonKey),
                        json::Field("deviceKey", &RoomMember::DeviceKey), json::Field("role", &RoomMember::Role));
  }
};

struct Invitation {
  std::string Token;  // randomID
  std::string RoomID;
  hub::Role Role;  // editor or reader
  int64_t ExpiresAt = 0;
  int64_t CreatedAt = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("token", &Invitation::Token), json::Field("room", &Invitation::RoomID),
                        json::Field("role", &Invitation::Role), json::Field("expiresAt", &Invitation::ExpiresAt),
                        json::Field("createdAt", &Invitation::CreatedAt));
  }
};

// 16 bytes from the system's random source as 32 lowercase hex digits: room ids,
// invitation tokens, snapshot ids and the hub audience.
Result<std::string> randomID();

// Surrounding white space trimmed and one leading lower-case "sha256:" removed; nothing
// else changed or checked.
std::string normalizeHash(std::string_view hash);
// The same, as a view into hash.
std::string_view normalizedHashView(std::string_view hash);

inline const Sentinel ErrNotMember{"not a member"};
inline const Sentinel ErrInsufficientRole{"insufficient role"};
inline const Sentinel ErrInvitationNotFound{"invitation not found"};
inline const Sentinel ErrInvitationExpired{"invitation expired"};
inline const Sentinel ErrInvitationRevoked{"invitation revoked"};
inline const Sentinel ErrCannotRevokeOwner{"cannot revoke room owner"};
inline const Sentinel ErrRoomClosed{"room is closed"};
inline const Sentinel ErrQuotaExceeded{"hub: storage quota exceeded"};

}  // namespace zar::hub
