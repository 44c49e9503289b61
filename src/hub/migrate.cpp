// The hub's schema and its upgrades. Every step looks at the schema itself to see what
// is left to do, so nothing records a migration except the one-time room-blob backfill,
// which marks itself in hub_config.
#include <array>
#include <string_view>

#include "base/sqlite.h"
#include "hub/store.h"
#include "hub/write_lease.h"

namespace zar::hub {

namespace sql = base::sqlite;

namespace {

// In creation order. rooms is created without closed_at: a later step adds it, so old
// and new databases take the same road.
constexpr std::array<std::string_view, 10> kTables = {
    R"(CREATE TABLE IF NOT EXISTS rooms (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS members (
  room_id TEXT NOT NULL REFERENCES rooms(id),
  person_key TEXT NOT NULL,
  device_key TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'editor',
  joined_at INTEGER NOT NULL,
  PRIMARY KEY (room_id, person_key, device_key)
))",
    R"(CREATE TABLE IF NOT EXISTS changesets (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL REFERENCES rooms(id),
  base_revision INTEGER NOT NULL,
  author_person TEXT NOT NULL,
  author_device TEXT NOT NULL,
  ops_json TEXT NOT NULL,
  submitted_at INTEGER NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS revisions (
  room_id TEXT NOT NULL REFERENCES rooms(id),
  revision INTEGER NOT NULL,
  changeset_id TEXT NOT NULL UNIQUE REFERENCES changesets(id),
  PRIMARY KEY (room_id, revision)
))",
    R"(CREATE TABLE IF NOT EXISTS room_counters (
  room_id TEXT PRIMARY KEY REFERENCES rooms(id),
  next_revision INTEGER NOT NULL DEFAULT 1
))",
    R"(CREATE TABLE IF NOT EXISTS room_manifest (
  room_id TEXT PRIMARY KEY REFERENCES rooms(id),
  revision INTEGER NOT NULL DEFAULT 0,
  entries_json TEXT NOT NULL DEFAULT '[]'
))",
    R"(CREATE TABLE IF NOT EXISTS invites (
  token TEXT PRIMARY KEY,
  room_id TEXT NOT NULL REFERENCES rooms(id),
  role TEXT NOT NULL,
  created_by_person TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  revoked_at INTEGER
))",
    R"(CREATE TABLE IF NOT EXISTS hub_config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS audit_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_type TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  details_json TEXT NOT NULL DEFAULT '{}'
))",
    R"(CREATE TABLE IF NOT EXISTS protected_snapshots (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL REFERENCES rooms(id),
  name TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  blobs_json TEXT NOT NULL
))",
};

// Whether the table's column list, read without error, names column. A failed read
// answers nothing, so the callers decide what "unknown" means.
Result<bool> hasColumn(sql::Conn& conn, std::string_view table, std::string_view column) {
  auto st = ZAR_TRY(conn.Prepare("SELECT name FROM pragma_table_info(?)"));
  ZAR_CHECK(st.Bind(1, table));
  while (ZAR_TRY(st.Step())) {
    if (st.TextView(0) == column) return true;
  }
  return false;
}

// A members table that lacks role; a column list that cannot be read counts as
// needing nothing.
bool membersTableNeedsRoleColumn(sql::Conn& conn) {
  auto has = hasColumn(conn, "members", "role");
  return has && !*has;
}

}  // namespace

Status Store::migrate() {
  {
    auto conn = ZAR_TRY(writeLease());
    for (std::string_view create : kTables) {
      if (auto st = conn->Exec(create); !st) return Fail(Errorf("database migration failed: %w", st.error()));
    }
  }
  ZAR_CHECK(migrateMemberRoles());
  ZAR_CHECK(migrateRoomClosedAt());
  ZAR_CHECK(migrateRequestAuth());
  ZAR_CHECK(migrateManifestCopies());
  return migrateRoomBlobs();
}

Status Store::migrateMemberRoles() {
  auto conn = ZAR_TRY(writeLease());
  if (!membersTableNeedsRoleColumn(*conn)) return {};
  if (auto st = conn->Exec("ALTER TABLE members ADD COLUMN role TEXT NOT NULL DEFAULT 'editor'"); !st) {
    return Fail(Errorf("database migration failed: %w", st.error()));
  }
  // Before roles every member could do everything; the first to join (the creator)
  // keeps the right to manage the room.
  if (auto st = conn->Exec(
          "UPDATE members SET role = 'owner' WHERE rowid IN (SELECT MIN(rowid) FROM members GROUP BY room_id)");
      !st) {
    return Fail(Errorf("database migration failed: %w", st.error()));
  }
  return {};
}

Status Store::migrateRoomClosedAt() {
  auto conn = ZAR_TRY(writeLease());
  if (ZAR_TRY(hasColumn(*conn, "rooms", "closed_at"))) return {};
  return conn->Exec("ALTER TABLE rooms ADD COLUMN closed_at INTEGER");
}

Status Store::migrateRequestAuth() {
  auto conn = ZAR_TRY(writeLease());
  ZAR_CHECK(conn->Exec(R"(CREATE TABLE IF NOT EXISTS auth_nonces (
  person TEXT NOT NULL,
  device TEXT NOT NULL,
  nonce TEXT NOT NULL,
  expires INTEGER NOT NULL,
  PRIMARY KEY (person, device, nonce)
))"));
  ZAR_CHECK(conn->Exec("CREATE INDEX IF NOT EXISTS auth_nonces_expiry ON auth_nonces(expires)"));
  ZAR_CHECK(conn->Exec(R"(CREATE TABLE IF NOT EXISTS revoked_devices (
  room TEXT NOT NULL,
  person TEXT NOT NULL,
  device TEXT NOT NULL,
  PRIMARY KEY (room, person, device)
))"));
  // The audience names this data directory for as long as its database lives; a value
  // already there is never replaced.
  std::string audience = ZAR_TRY(randomID());
  return conn->Run("INSERT OR IGNORE INTO hub_config(key, value) VALUES('auth_audience', ?)", audience);
}

Status Store::migrateManifestCopies() {
  // The revision a room's stored entries are of, when it is behind the room's own: the
  // revisions after it are applied on reading, so a commit into a large room need not
  // write its whole manifest again. Null, as in every row from before, means the entries
  // are of the room's revision.
  auto conn = ZAR_TRY(writeLease());
  if (ZAR_TRY(hasColumn(*conn, "room_manifest", "entries_revision"))) return {};
  return conn->Exec("ALTER TABLE room_manifest ADD COLUMN entries_revision INTEGER");
}

Status Store::migrateRoomBlobs() {
  auto conn = ZAR_TRY(writeLease());
  auto tx = ZAR_TRY(sql::Tx::Begin(*conn));
  ZAR_CHECK(conn->Exec(R"(CREATE TABLE IF NOT EXISTS room_blobs (
  room TEXT NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY (room, hash)
))"));
  {
    auto st = ZAR_TRY(conn->Prepare("SELECT COUNT(*) FROM hub_config WHERE key = 'room_blobs_migrated'"));
    if (ZAR_TRY(st.Step()) && st.Int64(0) > 0) return tx.Commit();
  }
  // Rooms that predate room_blobs may go on naming every blob their history, manifest
  // and snapshots already name; the files themselves are still checked on use.
  ZAR_CHECK(conn->Exec(R"(
INSERT OR IGNORE INTO room_blobs(room, hash)
  SELECT c.room_id, replace(json_extract(op.value, '$.hash'), 'sha256:', '')
  FROM changesets c, json_each(c.ops_json) op
  WHERE json_extract(op.value, '$.hash') IS NOT NULL;
INSERT OR IGNORE INTO room_blobs(room, hash)
  SELECT m.room_id, replace(json_extract(e.value, '$.hash'), 'sha256:', '')
  FROM room_manifest m, json_each(m.entries_json) e
  WHERE json_extract(e.value, '$.hash') IS NOT NULL;
INSERT OR IGNORE INTO room_blobs(room, hash)
  SELECT s.room_id, replace(b.value, 'sha256:', '')
  FROM protected_snapshots s, json_each(s.blobs_json) b
  WHERE b.type = 'text';
INSERT INTO hub_config(key, value) VALUES('room_blobs_migrated', '1');
)"));
  return tx.Commit();
}

}  // namespace zar::hub
