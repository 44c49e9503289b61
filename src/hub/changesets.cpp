// Changesets, the room's linear history and its manifest. One immediate transaction per
// submission serialises all writers of the hub, so the counter, the revision rows and the
// manifest of a room always move together.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sqlite.h"
#include "base/unicode.h"
#include "hub/rebase.h"
#include "hub/store.h"
#include "hub/write_lease.h"

namespace zar::hub {

namespace sql = base::sqlite;

namespace {

// The submitted list as stored: an empty one is the JSON null of an absent list.
Result<std::string> encodeOps(const std::vector<Operation>& ops) {
  if (ops.empty()) return std::string("null");
  return json::Encode(ops);
}

Result<std::string> encodeEntries(const std::vector<ManifestEntry>& entries) {
  if (entries.empty()) return std::string("[]");
  return json::Encode(entries);
}

Result<std::vector<ManifestEntry>> decodeEntries(std::string_view text) {
  std::vector<ManifestEntry> out;
  if (text.empty()) return out;
  ZAR_CHECK(json::Decode(text, out));
  return out;
}

}  // namespace

Result<std::vector<ManifestEntry>> Store::loadManifestEntriesTx(const base::Context& ctx, sql::Conn& conn,
                                                                std::string_view room_id) {
  ZAR_CHECK(ctx.Err());
  auto st = ZAR_TRY(conn.Prepare("SELECT entries_json FROM room_manifest WHERE room_id = ?"));
  ZAR_CHECK(st.Bind(1, room_id));
  if (!ZAR_TRY(st.Step())) return Fail(ErrNoRows);
  return decodeEntries(st.TextView(0));
}

Result<Manifest> Store::GetManifest(const base::Context& ctx, std::string_view room_id) {
  ZAR_CHECK(ctx.Err());
  auto conn = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(conn->Prepare("SELECT revision, entries_json FROM room_manifest WHERE room_id = ?"));
  ZAR_CHECK(st.Bind(1, room_id));
  if (!ZAR_TRY(st.Step())) return Fail(Errorf("hub: room %q not found", room_id));
  Manifest m;
  m.RoomID = std::string(room_id);
  m.Revision = st.Int64(0);
  m.Entries = ZAR_TRY(decodeEntries(st.TextView(1)));
  return m;
}

Result<std::vector<Revision>> Store::ListRevisions(const base::Context& ctx, std::string_view room_id, int64_t after) {
  return listRevisionsBetween(ctx, room_id, after, -1);
}

Result<std::vector<Revision>> Store::listRevisionsBetween(const base::Context& ctx, std::string_view room_id,
                                                          int64_t after, int64_t upto) {
  ZAR_CHECK(ctx.Err());
  auto conn = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(conn->Prepare(
      "SELECT r.revision, c.id, c.room_id, c.base_revision, c.author_person, c.author_device, c.ops_json, "
      "c.submitted_at FROM revisions r JOIN changesets c ON c.id = r.changeset_id "
      "WHERE r.room_id = ? AND r.revision > ? AND (? < 0 OR r.revision <= ?) ORDER BY r.revision"));
  ZAR_CHECK(st.BindAll(room_id, after, upto, upto));
  std::vector<Revision> out;
  while (ZAR_TRY(st.Step())) {
    Revision rev;
    rev.Number = st.Int64(0);
    rev.Changeset.ID = st.Text(1);
    rev.Changeset.RoomID = st.Text(2);
    rev.Changeset.BaseRevision = st.Int64(3);
    rev.Changeset.AuthorPerson = st.Text(4);
    rev.Changeset.AuthorDevice = st.Text(5);
    if (std::string_view ops = st.TextView(6); !ops.empty()) {
      ZAR_CHECK(json::Decode(ops, rev.Changeset.Operations));
    }
    rev.SubmittedAt = st.Int64(7);
    out.push_back(std::move(rev));
  }
  return out;
}

Result<std::vector<ManifestEntry>> Store::manifestEntriesAtRevision(const base::Context& ctx, std::string_view room_id,
                                                                    int64_t revision) {
  return *ZAR_TRY(sharedManifestAt(ctx, room_id, revision));
}

Result<ManifestCache::Entries> Store::sharedManifestAt(const base::Context& ctx, std::string_view room_id,
                                                       int64_t revision) {
  if (revision <= 0) return std::make_shared<const std::vector<ManifestEntry>>();
  // Revisions never change once committed, so replaying only those after the nearest
  // manifest already rebuilt gives what a replay from revision 1 would.
  int64_t from = 0;
  ManifestCache::Entries entries = std::make_shared<const std::vector<ManifestEntry>>();
  if (auto near = manifests_.Nearest(room_id, revision)) {
    if (near->first == revision) return near->second;
    from = near->first;
    entries = near->second;
  }
  int64_t last = from;
  for (const auto& rev : ZAR_TRY(listRevisionsBetween(ctx, room_id, from, revision))) {
    entries =
        std::make_shared<const std::vector<ManifestEntry>>(applyOpsToManifest(*entries, rev.Changeset.Operations));
    last = rev.Number;
  }
  // Kept under the last revision that exists: a number the room has not reached yet
  // will name other content once it is reached.
  if (last > from) manifests_.Put(room_id, last, entries);
  return entries;
}

Result<SubmitChangesetResponse> Store::SubmitChangeset(const base::Context& ctx, const Changeset& cs) {
  const std::string id(base::TrimUnicodeSpace(cs.ID));
  if (id.empty()) return Fail("hub: changeset id is required");
  const Credentials author = credentialsFromChangeset(cs);
  if (author.PersonKey.empty() || author.DeviceKey.empty()) {
    return Fail("hub: changeset authorPerson and authorDevice are required");
  }
  const std::string& room = cs.RoomID;
  ZAR_CHECK(AuthorizeWrite(ctx, room, author.PersonKey, author.DeviceKey));
  std::string ops_json = ZAR_TRY(encodeOps(cs.Operations));

  SubmitChangesetResponse resp;
  std::shared_ptr<const std::vector<ManifestEntry>> next_entries;
  {
    ZAR_CHECK(ctx.Err());
    auto conn = ZAR_TRY(writeLease());
    auto tx = ZAR_TRY(sql::Tx::Begin(*conn));
    {
      auto st = ZAR_TRY(conn->Prepare("SELECT revision FROM revisions WHERE room_id = ? AND changeset_id = ?"));
      ZAR_CHECK(st.BindAll(room, id));
      if (ZAR_TRY(st.Step())) {
        resp.Revision = st.Int64(0);
        st.Reset();
        ZAR_CHECK(tx.Commit());
        return resp;
      }
    }
    {
      auto st =
          ZAR_TRY(conn->Prepare("UPDATE room_counters SET next_revision = next_revision + 1 WHERE room_id = ? AND "
                                "EXISTS (SELECT 1 FROM rooms WHERE id = room_counters.room_id AND closed_at IS NULL) "
                                "RETURNING next_revision - 1"));
      ZAR_CHECK(st.Bind(1, room));
      if (!ZAR_TRY(st.Step())) return Fail(ErrRoomClosed);
      resp.Revision = st.Int64(0);
      ZAR_CHECK(st.Exec());
    }
    int64_t current_revision = 0;
    {
      auto st = ZAR_TRY(conn->Prepare("SELECT revision FROM room_manifest WHERE room_id = ?"));
      ZAR_CHECK(st.Bind(1, room));
      if (!ZAR_TRY(st.Step())) return Fail(ErrNoRows);
      current_revision = st.Int64(0);
    }
    // The manifest this store committed last for the room is the one stored, unless
    // something else wrote the database since; decoding it again would cost more than
    // the rest of a submission into a large room.
    ManifestCache::Entries current_entries;
    if (auto near = manifests_.Nearest(room, current_revision); near && near->first == current_revision) {
      current_entries = near->second;
    } else {
      current_entries =
          std::make_shared<const std::vector<ManifestEntry>>(ZAR_TRY(loadManifestEntriesTx(ctx, *conn, room)));
    }
    const std::vector<ManifestEntry>& current = *current_entries;

    const std::vector<Operation>* ops = &cs.Operations;
    std::vector<Operation> rebased;
    if (cs.BaseRevision != current_revision) {
      // These reads go through reader connections and see the committed state, which no
      // other writer can change while this transaction holds the write lock.
      const ManifestCache::Entries base =
          cs.BaseRevision > current_revision ? current_entries : ZAR_TRY(sharedManifestAt(ctx, room, cs.BaseRevision));
      const std::vector<Revision> since = ZAR_TRY(ListRevisions(ctx, room, cs.BaseRevision));
      rebased = ResolveStaleChangeset(*base, current, since, author.PersonKey, cs.Operations, now());
      if (rebased.empty()) {
        // Nothing left to do: the revision number taken above goes back with the rollback.
        ZAR_CHECK(tx.Rollback());
        return SubmitChangesetResponse{current_revision, true};
      }
      ops = &rebased;
      ops_json = ZAR_TRY(encodeOps(rebased));
      resp.StaleBase = true;
    }

    auto entries = std::make_shared<const std::vector<ManifestEntry>>(applyOpsToManifest(current, *ops));
    const std::string entries_json = ZAR_TRY(encodeEntries(*entries));
    ZAR_CHECK(conn->Run(
        "INSERT INTO changesets(id, room_id, base_revision, author_person, author_device, ops_json, submitted_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)",
        id, room, cs.BaseRevision, cs.AuthorPerson, cs.AuthorDevice, ops_json, now()));
    ZAR_CHECK(
        conn->Run("INSERT INTO revisions(room_id, revision, changeset_id) VALUES(?, ?, ?)", room, resp.Revision, id));
    ZAR_CHECK(conn->Run("UPDATE room_manifest SET revision = ?, entries_json = ? WHERE room_id = ?", resp.Revision,
                        entries_json, room));
    for (const auto& op : *ops) {
      if (op.Hash.empty()) continue;
      ZAR_CHECK(conn->Run("INSERT OR IGNORE INTO room_blobs(room, hash) VALUES(?, ?)", room, normalizeHash(op.Hash)));
    }
    ZAR_CHECK(tx.Commit());
    next_entries = std::move(entries);
  }
  manifests_.Put(room, resp.Revision, std::move(next_entries));
  (void)RecordAudit("changeset_accept",
                    {{"room", room}, {"changeset", id}, {"revision", std::to_string(resp.Revision)}});
  return resp;
}

}  // namespace zar::hub
