// Changesets, the room's linear history and its manifest. One immediate transaction per
// submission serialises all writers of the hub, so the counter, the revision rows and the
// manifest of a room always move together.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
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

Result<std::vector<ManifestEntry>> replayManifestTx(sql::Conn& conn, std::string_view room_id,
                                                    std::shared_ptr<const std::vector<ManifestEntry>> entries,
                                                    int64_t from, int64_t to) {
  ManifestEditor editor(std::move(entries));
  auto st = ZAR_TRY(conn.Prepare(
      "SELECT c.ops_json FROM revisions r JOIN changesets c ON c.id = r.changeset_id "
      "WHERE r.room_id = ? AND r.revision > ? AND r.revision <= ? ORDER BY r.revision"));
  ZAR_CHECK(st.BindAll(room_id, from, to));
  std::vector<Operation> ops;
  while (ZAR_TRY(st.Step())) {
    ops.clear();
    if (std::string_view text = st.TextView(0); !text.empty()) ZAR_CHECK(json::Decode(text, ops));
    editor.Apply(ops);
  }
  return editor.Entries();
}

Result<Store::CurrentManifest> Store::currentManifestTx(const base::Context& ctx, sql::Conn& conn,
                                                        std::string_view room_id) {
  ZAR_CHECK(ctx.Err());
  auto st = ZAR_TRY(conn.Prepare(
      "SELECT revision, coalesce(entries_revision, revision), entries_json FROM room_manifest WHERE room_id = ?"));
  ZAR_CHECK(st.Bind(1, room_id));
  if (!ZAR_TRY(st.Step())) return Fail(ErrNoRows);
  CurrentManifest m;
  m.revision = st.Int64(0);
  m.stored = std::min(st.Int64(1), m.revision);
  // The manifest this store committed last for the room is the one stored, unless
  // something else wrote the database since; decoding it again would cost more than
  // the rest of a submission into a large room.
  if (auto near = manifests_.Nearest(room_id, m.revision); near && near->first == m.revision) {
    m.entries = near->second;
    return m;
  }
  m.entries = std::make_shared<const std::vector<ManifestEntry>>(ZAR_TRY(decodeEntries(st.TextView(2))));
  if (m.stored < m.revision) {
    m.entries = std::make_shared<const std::vector<ManifestEntry>>(
        ZAR_TRY(replayManifestTx(conn, room_id, std::move(m.entries), m.stored, m.revision)));
  }
  return m;
}

Result<Manifest> Store::GetManifest(const base::Context& ctx, std::string_view room_id) {
  ZAR_CHECK(ctx.Err());
  auto conn = ZAR_TRY(db_->Read());
  auto tx = ZAR_TRY(sql::ReadTx::Begin(*conn));
  auto current = currentManifestTx(ctx, *conn, room_id);
  if (!current && current.error().Is(ErrNoRows)) return Fail(Errorf("hub: room %q not found", room_id));
  if (!current) return Fail(current.error());
  Manifest m;
  m.RoomID = std::string(room_id);
  m.Revision = current->revision;
  m.Entries = *current->entries;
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

struct Store::PendingChangeset {
  const base::Context* ctx;
  const Changeset* cs;
  std::string id;
  std::string author_person;
  std::string ops_json;
  std::optional<Result<SubmitChangesetResponse>> result;
};

// A room as the batch being written has left it so far.
struct Store::RoomBatch {
  // The revision committed before the batch began: clients know no later one yet.
  int64_t committed = 0;
  int64_t revision = 0;
  // The manifest at `committed`, and as the batch's revisions so far left it: one copy
  // of the manifest per batch, whatever the number of its changesets.
  ManifestCache::Entries start;
  std::unique_ptr<ManifestEditor> editor;
  // The batch's own revisions of the room, which readers cannot see before the commit.
  std::vector<Revision> written;
  // The revision the stored copy of the manifest is of.
  int64_t stored = 0;
};

namespace {

// A manifest of at most this many entries is stored whole at every commit: it is a page
// or two.
constexpr size_t kSmallManifest = 64;

// Whether a commit stores the whole manifest again rather than only its revision number:
// a larger one is copied after a number of revisions that grows with its size, so that a
// copy costs each of them about as much as a few entries, while a read applies no more
// than that number of changesets to the copy.
bool copyManifest(size_t entries, int64_t since_copy) {
  return entries <= kSmallManifest || since_copy >= std::max<int64_t>(16, static_cast<int64_t>(entries / 64));
}

}  // namespace

Result<SubmitChangesetResponse> Store::SubmitChangeset(const base::Context& ctx, const Changeset& cs) {
  PendingChangeset p{&ctx, &cs, std::string(base::TrimUnicodeSpace(cs.ID)), {}, {}, std::nullopt};
  if (p.id.empty()) return Fail("hub: changeset id is required");
  const Credentials author = credentialsFromChangeset(cs);
  if (author.PersonKey.empty() || author.DeviceKey.empty()) {
    return Fail("hub: changeset authorPerson and authorDevice are required");
  }
  ZAR_CHECK(AuthorizeWrite(ctx, cs.RoomID, author.PersonKey, author.DeviceKey));
  p.author_person = author.PersonKey;
  p.ops_json = ZAR_TRY(encodeOps(cs.Operations));
  ZAR_CHECK(ctx.Err());
  changeset_commits_.Submit(p, [this](std::span<PendingChangeset*> batch) { writeChangesets(batch); });
  return std::move(*p.result);
}

// What one changeset of a batch did, before its savepoint is released.
struct Store::ChangesetWrite {
  SubmitChangesetResponse resp;
  // False when a rebase left nothing to do: its rows and revision number go back.
  bool keep = true;
  Revision revision;
};

// One transaction for the whole batch, one savepoint per changeset: a changeset that
// fails takes back only its own rows (and its revision number), and each room's
// manifest is written once, as the last of the batch's changesets left it.
void Store::writeChangesets(std::span<PendingChangeset*> batch) {
  auto failAll = [&](const Error& err) {
    for (PendingChangeset* p : batch) p->result = Fail(err);
  };
  auto conn = writeLease();
  if (!conn) return failAll(conn.error());
  auto tx = sql::Tx::Begin(**conn);
  if (!tx) return failAll(tx.error());

  std::map<std::string, RoomBatch> rooms;
  std::vector<PendingChangeset*> accepted;
  for (PendingChangeset* p : batch) {
    if (auto st = p->ctx->Err(); !st) {
      p->result = Fail(st.error());
      continue;
    }
    if (auto st = (*conn)->Exec("SAVEPOINT changeset"); !st) return failAll(st.error());
    auto w = writeChangesetTx(**conn, rooms, *p);
    if (!w || !w->keep) {
      if (auto st = (*conn)->Exec("ROLLBACK TO changeset; RELEASE changeset"); !st) return failAll(st.error());
      if (w) {
        p->result = w->resp;
      } else {
        p->result = Fail(w.error());
      }
      continue;
    }
    if (auto st = (*conn)->Exec("RELEASE changeset"); !st) return failAll(st.error());
    RoomBatch& room = rooms.at(p->cs->RoomID);
    room.revision = w->resp.Revision;
    room.written.push_back(std::move(w->revision));
    p->result = w->resp;
    accepted.push_back(p);
  }

  // The manifests written whole, which the cache keeps.
  std::map<std::string, ManifestCache::Entries> written;
  for (const auto& [id, room] : rooms) {
    if (room.written.empty()) continue;
    if (!copyManifest(room.editor->Size(), room.revision - room.stored)) {
      // The copy stays as it is, of the revision it was of; the revisions since are in
      // this transaction too.
      if (auto st = (*conn)->Run("UPDATE room_manifest SET entries_revision = ?, revision = ? WHERE room_id = ?",
                                 room.stored, room.revision, id);
          !st) {
        return failAll(st.error());
      }
      continue;
    }
    const auto& entries = written[id] = std::make_shared<const std::vector<ManifestEntry>>(room.editor->Entries());
    auto entries_json = encodeEntries(*entries);
    if (!entries_json) return failAll(entries_json.error());
    if (auto st = (*conn)->Run(
            "UPDATE room_manifest SET revision = ?, entries_json = ?, entries_revision = NULL WHERE room_id = ?",
            room.revision, *entries_json, id);
        !st) {
      return failAll(st.error());
    }
  }
  for (PendingChangeset* p : accepted) {
    // In the changesets' own transaction: the event is there exactly when they are. A
    // failed event does not refuse the changeset.
    (void)insertAuditTx(**conn, "changeset_accept",
                        {{"room", p->cs->RoomID},
                         {"changeset", p->id},
                         {"revision", std::to_string(p->result->value().Revision)}});
  }
  if (auto st = tx->Commit(); !st) return failAll(st.error());
  for (auto& [id, entries] : written) manifests_.Put(id, rooms.at(id).revision, std::move(entries));
  for (auto& [id, room] : rooms) {
    // Started again from its own entries once what operations left behind outgrows them.
    if (room.editor->Worn()) {
      room.editor = std::make_unique<ManifestEditor>(
          written.contains(id) ? written.at(id)
                               : std::make_shared<const std::vector<ManifestEntry>>(room.editor->Entries()));
    }
    live_manifests_.insert_or_assign(id, LiveManifest{room.revision, std::move(room.editor)});
  }
}

Result<Store::ChangesetWrite> Store::writeChangesetTx(sql::Conn& conn, std::map<std::string, RoomBatch>& rooms,
                                                      const PendingChangeset& p) {
  const base::Context& ctx = *p.ctx;
  const Changeset& cs = *p.cs;
  const std::string& room_id = cs.RoomID;
  ChangesetWrite w;
  {
    auto st = ZAR_TRY(conn.Prepare("SELECT revision FROM revisions WHERE room_id = ? AND changeset_id = ?"));
    ZAR_CHECK(st.BindAll(room_id, p.id));
    if (ZAR_TRY(st.Step())) {
      // Submitted before: the answer it got then, and nothing written.
      w.resp.Revision = st.Int64(0);
      w.keep = false;
      return w;
    }
  }
  {
    auto st = ZAR_TRY(conn.Prepare("UPDATE room_counters SET next_revision = next_revision + 1 WHERE room_id = ? AND "
                                   "EXISTS (SELECT 1 FROM rooms WHERE id = room_counters.room_id AND closed_at IS NULL) "
                                   "RETURNING next_revision - 1"));
    ZAR_CHECK(st.Bind(1, room_id));
    if (!ZAR_TRY(st.Step())) return Fail(ErrRoomClosed);
    w.resp.Revision = st.Int64(0);
    ZAR_CHECK(st.Exec());
  }
  auto found = rooms.find(room_id);
  if (found == rooms.end()) {
    RoomBatch room;
    {
      auto st = ZAR_TRY(
          conn.Prepare("SELECT revision, coalesce(entries_revision, revision) FROM room_manifest WHERE room_id = ?"));
      ZAR_CHECK(st.Bind(1, room_id));
      if (!ZAR_TRY(st.Step())) return Fail(ErrNoRows);
      room.committed = room.revision = st.Int64(0);
      room.stored = std::min(st.Int64(1), room.revision);
    }
    // The editor this store's last commit into the room left goes on, unless something
    // else wrote the room since. The batch takes it, so a batch that fails leaves none.
    if (auto live = live_manifests_.find(room_id); live != live_manifests_.end()) {
      if (live->second.revision == room.committed) room.editor = std::move(live->second.editor);
      live_manifests_.erase(live);
    }
    if (!room.editor) {
      room.start = ZAR_TRY(currentManifestTx(ctx, conn, room_id)).entries;
      room.editor = std::make_unique<ManifestEditor>(room.start);
    }
    found = rooms.emplace(room_id, std::move(room)).first;
  }
  RoomBatch& room = found->second;

  const std::vector<Operation>* ops = &cs.Operations;
  std::vector<Operation> rebased;
  std::string rebased_json;
  if (cs.BaseRevision != room.revision) {
    // Revisions at or before the batch's start are read through reader connections,
    // which see the committed state that no other writer can change while this
    // transaction holds the write lock; the batch's own revisions only it knows.
    std::vector<Revision> since;
    if (cs.BaseRevision <= room.committed) since = ZAR_TRY(ListRevisions(ctx, room_id, cs.BaseRevision));
    for (const Revision& rev : room.written) {
      if (rev.Number > cs.BaseRevision) since.push_back(rev);
    }
    // A path no revision since the base named is as the base had it, so the manifest of
    // the base is rebuilt only for a changeset that touches what others changed.
    const ManifestIndex& now_index = room.editor->Index();
    const std::set<std::string> touched = pathsTouched(since);
    ManifestCache::Entries base_entries;
    std::optional<ManifestIndex> base_index;
    Status base_read;
    auto base = [&](const std::string& path) -> const ManifestEntry* {
      if (!touched.contains(path)) return now_index.Find(path);
      if (!base_index) {
        // A base among the batch's own revisions: its manifest is the batch's start
        // with the revisions up to it applied.
        for (size_t i = 0; i < room.written.size() && !base_entries; ++i) {
          if (room.written[i].Number != cs.BaseRevision) continue;
          if (!room.start) {
            auto read = sharedManifestAt(ctx, room_id, room.committed);
            if (!read) {
              base_read = Fail(read.error());
              break;
            }
            room.start = *read;
          }
          std::vector<ManifestEntry> at_base = *room.start;
          for (size_t k = 0; k <= i; ++k) at_base = applyOpsToManifest(at_base, room.written[k].Changeset.Operations);
          base_entries = std::make_shared<const std::vector<ManifestEntry>>(std::move(at_base));
        }
        if (!base_entries) {
          auto read = sharedManifestAt(ctx, room_id, cs.BaseRevision);
          if (read) {
            base_entries = *read;
          } else {
            base_read = Fail(read.error());
            base_entries = std::make_shared<const std::vector<ManifestEntry>>();
          }
        }
        base_index.emplace(*base_entries);
      }
      return base_index->Find(path);
    };
    rebased = ResolveStaleChangeset(base, now_index, since, p.author_person, cs.Operations, now());
    ZAR_CHECK(base_read);
    if (rebased.empty()) {
      // Nothing left to do: the revision number taken above goes back with the savepoint.
      w.resp = SubmitChangesetResponse{room.revision, true};
      w.keep = false;
      return w;
    }
    ops = &rebased;
    rebased_json = ZAR_TRY(encodeOps(rebased));
    w.resp.StaleBase = true;
  }
  const std::string& ops_json = rebased.empty() ? p.ops_json : rebased_json;

  const int64_t submitted = now();
  ZAR_CHECK(
      conn.Run("INSERT INTO changesets(id, room_id, base_revision, author_person, author_device, ops_json, submitted_at) "
               "VALUES(?, ?, ?, ?, ?, ?, ?)",
               p.id, room_id, cs.BaseRevision, cs.AuthorPerson, cs.AuthorDevice, ops_json, submitted));
  ZAR_CHECK(conn.Run("INSERT INTO revisions(room_id, revision, changeset_id) VALUES(?, ?, ?)", room_id,
                     w.resp.Revision, p.id));
  for (const auto& op : *ops) {
    if (op.Hash.empty()) continue;
    ZAR_CHECK(conn.Run("INSERT OR IGNORE INTO room_blobs(room, hash) VALUES(?, ?)", room_id, normalizeHash(op.Hash)));
  }
  w.revision.Number = w.resp.Revision;
  w.revision.Changeset = Changeset{p.id, room_id, cs.BaseRevision, cs.AuthorPerson, cs.AuthorDevice, *ops};
  w.revision.SubmittedAt = submitted;
  // Last, once nothing of the changeset can fail: the savepoint that takes a failed
  // one back cannot take back the editor's changes.
  room.editor->Apply(*ops);
  return w;
}

}  // namespace zar::hub
