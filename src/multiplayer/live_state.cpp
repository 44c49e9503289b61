#include "multiplayer/live_state.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "base/pathutil.h"
#include "base/unicode.h"
#include "multiplayer/client.h"
#include "multiplayer/identity.h"

namespace zar::multiplayer {

namespace {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Key and value separated by a NUL byte, which neither a folder nor a key may contain.
std::string pairKey(std::string_view a, std::string_view b) {
  std::string key(a);
  key += '\0';
  key += b;
  return key;
}

std::string liveKey(std::string_view root, std::string_view volume) { return pairKey(root, volume); }
std::string presenceKey(std::string_view person, std::string_view device) { return pairKey(person, device); }

class liveRegistry {
 public:
  // Changes the binding's record, made first (phase "idle") when it is missing.
  template <class F>
  void update(std::string_view root, std::string_view volume, F&& change) {
    const std::string key = liveKey(root, volume);
    ensure(key);
    std::unique_lock lock(mu_);
    change(states_[key]);
  }
  void clear(std::string_view root, std::string_view volume) {
    std::unique_lock lock(mu_);
    states_.erase(liveKey(root, volume));
  }
  std::optional<liveBindingState> snapshot(std::string_view root, std::string_view volume) const {
    std::shared_lock lock(mu_);
    auto it = states_.find(liveKey(root, volume));
    if (it == states_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void ensure(const std::string& key) {
    std::unique_lock lock(mu_);
    states_.try_emplace(key);
  }

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, liveBindingState> states_;
};

liveRegistry& registry() {
  static liveRegistry r;
  return r;
}

}  // namespace

void setLiveConnection(std::string_view root, std::string_view volume, std::string_view connection) {
  registry().update(root, volume, [&](liveBindingState& s) { s.connection = std::string(connection); });
}

void setLiveSyncPhase(std::string_view root, std::string_view volume, std::string_view phase,
                      std::optional<SyncProgress> progress) {
  registry().update(root, volume, [&](liveBindingState& s) {
    s.syncPhase = std::string(phase);
    s.syncProgress = phase == "idle" ? std::nullopt : progress;
  });
}

void touchLiveSync(std::string_view root, std::string_view volume) {
  const int64_t now = nowUnix();
  registry().update(root, volume, [&](liveBindingState& s) { s.lastSyncAt = now; });
}

void prependLiveActivity(std::string_view root, std::string_view volume, const std::vector<ActivityEntry>& entries) {
  if (entries.empty()) return;
  registry().update(root, volume, [&](liveBindingState& s) {
    std::vector<ActivityEntry> feed = entries;
    feed.insert(feed.end(), s.activity.begin(), s.activity.end());
    if (feed.size() > kLiveActivityLimit) feed.resize(kLiveActivityLimit);
    s.activity = std::move(feed);
  });
}

void clearLiveBinding(std::string_view root, std::string_view volume) { registry().clear(root, volume); }

std::optional<liveBindingState> liveSnapshot(std::string_view root, std::string_view volume) {
  return registry().snapshot(root, volume);
}

// ---- author names ----

std::vector<ParticipantStatus> mergeParticipants(const std::vector<hub::RoomMember>& members,
                                                 const std::vector<hub::PresenceParticipant>& presence,
                                                 const Error* presence_err) {
  std::unordered_map<std::string, const hub::PresenceParticipant*> present;
  if (!presence_err) {
    for (const hub::PresenceParticipant& p : presence) present[presenceKey(p.PersonKey, p.DeviceKey)] = &p;
  }
  std::vector<ParticipantStatus> out;
  out.reserve(members.size());
  for (const hub::RoomMember& m : members) {
    ParticipantStatus s{m.PersonKey, m.DeviceKey, {}, false, m.Role.Value};
    if (auto it = present.find(presenceKey(m.PersonKey, m.DeviceKey)); it != present.end()) {
      s.Online = true;
      s.DisplayName = std::string(base::TrimUnicodeSpace(it->second->DisplayName));
    }
    out.push_back(std::move(s));
  }
  return out;
}

authorResolver newAuthorResolver(std::string_view own_key, std::string_view own_name,
                                 const std::vector<ParticipantStatus>& participants) {
  authorResolver r;
  r.ownKey = std::string(base::TrimUnicodeSpace(own_key));
  const std::string_view name = base::TrimUnicodeSpace(own_name);
  if (!r.ownKey.empty() && !name.empty()) r.names[r.ownKey] = std::string(name);
  for (const ParticipantStatus& p : participants) {
    const std::string_view display = base::TrimUnicodeSpace(p.DisplayName);
    if (!display.empty()) r.names[p.PersonKey] = std::string(display);
  }
  return r;
}

authorResolver authorResolverFromHub(const base::Context& ctx, const Client* client, std::string_view room_id,
                                     const Identity* identity) {
  std::string ownKey, ownName;
  if (identity) {
    ownKey = identity->PersonPublic;
    if (auto name = LoadDisplayName(identity->Folder)) ownName = std::move(*name);
  }
  std::vector<ParticipantStatus> participants;
  if (client && !base::TrimUnicodeSpace(room_id).empty()) {
    if (auto members = client->ListMembers(ctx, room_id)) {
      auto presence = client->ListPresence(ctx, room_id);
      participants = presence ? mergeParticipants(*members, *presence, nullptr)
                              : mergeParticipants(*members, {}, &presence.error());
    }
  }
  return newAuthorResolver(ownKey, ownName, participants);
}

std::string shortPersonKey(std::string_view key) {
  if (key.size() <= 8) return std::string(key);
  return std::string(key.substr(0, 8)) + "…";
}

std::string authorResolver::name(std::string_view person_key) const {
  const std::string key(base::TrimUnicodeSpace(person_key));
  if (key.empty()) return "someone";
  if (auto it = names.find(key); it != names.end()) {
    const std::string_view mapped = base::TrimUnicodeSpace(it->second);
    if (!mapped.empty()) return std::string(mapped);
  }
  if (key == ownKey) return "you";
  return shortPersonKey(key);
}

// ---- feed entries ----

std::string displayPath(std::string_view path) {
  std::string p = base::ToSlash(base::TrimUnicodeSpace(path));
  if (p.starts_with('/')) p.erase(0, 1);
  return p.empty() ? "file" : p;
}

std::string formatOperationVerb(const Operation& op) {
  const std::string path = displayPath(op.Path);
  if (op.Op == "create") return "added " + path;
  if (op.Op == "update") return "changed " + path;
  if (op.Op == "delete") return "deleted " + path;
  if (op.Op == "rename") return "renamed " + displayPath(op.From) + " → " + path;
  return "updated " + path;
}

std::vector<ActivityEntry> activityFromRevision(const authorResolver& resolver, int64_t at,
                                                const hub::Revision& revision) {
  if (at == 0) at = nowUnix();
  const hub::Changeset& cs = revision.Changeset;
  const std::string author = resolver.name(cs.AuthorPerson);
  std::vector<ActivityEntry> out;
  out.reserve(cs.Operations.size());
  for (const Operation& op : cs.Operations) {
    out.push_back({revision.Number, author + " " + formatOperationVerb(op), op.Path, op.From, op.Op, author,
                   cs.AuthorPerson, at});
  }
  return out;
}

std::vector<ActivityEntry> activityFromRevisions(const std::vector<hub::Revision>& revisions,
                                                 const authorResolver& resolver) {
  std::vector<ActivityEntry> out;
  for (auto it = revisions.rbegin(); it != revisions.rend() && out.size() < kLiveActivityLimit; ++it) {
    auto entries = activityFromRevision(resolver, it->SubmittedAt, *it);
    out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  if (out.size() > kLiveActivityLimit) out.resize(kLiveActivityLimit);
  return out;
}

ActivityEntry refreshActivityDisplayName(const authorResolver& resolver, ActivityEntry entry) {
  const std::string_view key = base::TrimUnicodeSpace(entry.PersonKey);
  if (key.empty()) return entry;
  const std::string fresh = resolver.name(key);
  std::string old(base::TrimUnicodeSpace(entry.AuthorName));
  if (old.empty()) old = shortPersonKey(key);
  if (fresh != old && entry.Summary.starts_with(old)) entry.Summary = fresh + entry.Summary.substr(old.size());
  entry.AuthorName = fresh;
  return entry;
}

std::vector<ActivityEntry> refreshActivityDisplayNames(std::vector<ActivityEntry> entries,
                                                       const authorResolver& resolver) {
  for (ActivityEntry& e : entries) e = refreshActivityDisplayName(resolver, std::move(e));
  return entries;
}

}  // namespace zar::multiplayer
