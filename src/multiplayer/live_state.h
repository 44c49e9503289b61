// What the running sync knows of each binding and nobody stores: the state of the room
// connection, the sync phase with its progress, the last pull, and the feed of applied
// revisions as one-line entries ("Ana added minutes/today.note") with the names of
// their authors. The live registry is one per process, keyed by project root and
// volume id; its setters and snapshot are safe from any thread and readers get copies.
// The author resolver and the feed functions are plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "hub/records.h"
#include "hub/wire.h"
#include "multiplayer/engine.h"

namespace zar::multiplayer {

class Client;

struct ParticipantStatus {
  std::string PersonKey;
  std::string DeviceKey;
  std::string DisplayName;
  bool Online = false;
  std::string Role;

  bool operator==(const ParticipantStatus&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("personKey", &ParticipantStatus::PersonKey),
                        json::Field("deviceKey", &ParticipantStatus::DeviceKey),
                        json::Field("displayName", &ParticipantStatus::DisplayName, json::OmitEmpty),
                        json::Field("online", &ParticipantStatus::Online),
                        json::Field("role", &ParticipantStatus::Role));
  }
};

struct SyncProgress {
  int64_t Completed = 0;
  int64_t Total = 0;

  bool operator==(const SyncProgress&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("completed", &SyncProgress::Completed), json::Field("total", &SyncProgress::Total));
  }
};

// One operation of an applied revision, as the feed shows it.
struct ActivityEntry {
  int64_t Revision = 0;
  std::string Summary;     // author, a space and the verb: "Ana added a.txt"
  std::string Path;        // as the hub stores it
  std::string From;        // rename source
  std::string Action;      // the operation's op
  std::string AuthorName;  // as Summary names the author
  std::string PersonKey;   // the changeset's author
  int64_t At = 0;          // Unix seconds

  bool operator==(const ActivityEntry&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("revision", &ActivityEntry::Revision, json::OmitEmpty),
                        json::Field("summary", &ActivityEntry::Summary),
                        json::Field("path", &ActivityEntry::Path, json::OmitEmpty),
                        json::Field("from", &ActivityEntry::From, json::OmitEmpty),
                        json::Field("action", &ActivityEntry::Action, json::OmitEmpty),
                        json::Field("authorName", &ActivityEntry::AuthorName, json::OmitEmpty),
                        json::Field("personKey", &ActivityEntry::PersonKey, json::OmitEmpty),
                        json::Field("at", &ActivityEntry::At, json::OmitEmpty));
  }
};

// The most entries a binding's feed keeps.
inline constexpr size_t kLiveActivityLimit = 20;

// The live registry's record of one binding.
struct liveBindingState {
  std::string connection;  // "connected", "degraded", "offline" or "files-only"
  std::string syncPhase = "idle";
  std::optional<SyncProgress> syncProgress;
  int64_t lastSyncAt = 0;  // Unix seconds
  std::vector<ActivityEntry> activity;  // newest first
};

void setLiveConnection(std::string_view root, std::string_view volume, std::string_view connection);
// Progress is kept only for a phase other than "idle".
void setLiveSyncPhase(std::string_view root, std::string_view volume, std::string_view phase,
                      std::optional<SyncProgress> progress);
// Records the last pull as now.
void touchLiveSync(std::string_view root, std::string_view volume);
// Puts entries (newest first) before the feed, keeping the newest kLiveActivityLimit.
void prependLiveActivity(std::string_view root, std::string_view volume, const std::vector<ActivityEntry>& entries);
void clearLiveBinding(std::string_view root, std::string_view volume);
// A copy of the binding's record; nullopt when the sync has set nothing for it.
std::optional<liveBindingState> liveSnapshot(std::string_view root, std::string_view volume);

// Display names by person key, and this device's own key ("you" when it has no name).
struct authorResolver {
  std::map<std::string, std::string> names;
  std::string ownKey;

  // The name the feed gives the author key.
  std::string name(std::string_view person_key) const;
};

// Members of the room with their presence: one per member, in the members' order;
// with a presence error everybody is offline.
std::vector<ParticipantStatus> mergeParticipants(const std::vector<hub::RoomMember>& members,
                                                 const std::vector<hub::PresenceParticipant>& presence,
                                                 const Error* presence_err);
authorResolver newAuthorResolver(std::string_view own_key, std::string_view own_name,
                                 const std::vector<ParticipantStatus>& participants);
// The names of the room's members as the hub knows them; client and identity may be
// null, and a hub that cannot answer leaves only this device's own name.
authorResolver authorResolverFromHub(const base::Context& ctx, const Client* client, std::string_view room_id,
                                     const Identity* identity);

// The first 8 bytes of a key and "…", or the whole key when it is not longer.
std::string shortPersonKey(std::string_view key);
// A path as the feed prints it; "file" when nothing is left.
std::string displayPath(std::string_view path);
// "added a.txt", "renamed a/x.txt → b/x.txt" and the like.
std::string formatOperationVerb(const Operation& op);
// One entry per operation of revision; at of 0 means now.
std::vector<ActivityEntry> activityFromRevision(const authorResolver& resolver, int64_t at,
                                                const hub::Revision& revision);
// The entries of revisions (oldest first, as the hub lists them), newest first, at most
// kLiveActivityLimit, each at its submission time.
std::vector<ActivityEntry> activityFromRevisions(const std::vector<hub::Revision>& revisions,
                                                 const authorResolver& resolver);
// The entry with its author named as resolver names it now.
ActivityEntry refreshActivityDisplayName(const authorResolver& resolver, ActivityEntry entry);
std::vector<ActivityEntry> refreshActivityDisplayNames(std::vector<ActivityEntry> entries,
                                                       const authorResolver& resolver);

}  // namespace zar::multiplayer
