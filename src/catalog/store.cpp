#include "catalog/store.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/oserror.h"
#include "base/sqlite.h"
#include "files/index/paths.h"

namespace zar::catalog {
namespace sql = base::sqlite;

namespace {

constexpr int kReaders = 4;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS catalog_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS source (
  volume TEXT NOT NULL, path TEXT NOT NULL, source_hash TEXT NOT NULL, source_size INTEGER NOT NULL,
  source_modified TEXT NOT NULL, provider_id TEXT NOT NULL, provider_digest TEXT NOT NULL,
  processor_version TEXT NOT NULL, active_attempt TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending', warning_summary TEXT NOT NULL DEFAULT '',
  indexed_at TEXT NOT NULL DEFAULT '', PRIMARY KEY (volume, path));
CREATE INDEX IF NOT EXISTS source_active_attempt ON source(active_attempt);
CREATE TABLE IF NOT EXISTS attempt (
  id TEXT PRIMARY KEY, volume TEXT NOT NULL, path TEXT NOT NULL, source_hash TEXT NOT NULL,
  provider_id TEXT NOT NULL, provider_digest TEXT NOT NULL, provider_declaration_hash TEXT NOT NULL,
  processor_version TEXT NOT NULL, state TEXT NOT NULL, next_page INTEGER NOT NULL DEFAULT 0,
  continuation TEXT NOT NULL DEFAULT '', warning_summary TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS attempt_source ON attempt(volume, path, state);
CREATE TABLE IF NOT EXISTS page (
  attempt_id TEXT NOT NULL, page_no INTEGER NOT NULL, input_token TEXT NOT NULL, payload_hash TEXT NOT NULL,
  next_token TEXT NOT NULL, complete INTEGER NOT NULL, PRIMARY KEY (attempt_id, page_no));
CREATE TABLE IF NOT EXISTS item (
  rowid INTEGER PRIMARY KEY, attempt_id TEXT NOT NULL, locator TEXT NOT NULL,
  parent_locator TEXT NOT NULL DEFAULT '', ordinal INTEGER NOT NULL, title TEXT NOT NULL, kind TEXT NOT NULL,
  source_title TEXT NOT NULL DEFAULT '', metadata_json TEXT NOT NULL DEFAULT '{}',
  UNIQUE(attempt_id, locator));
CREATE INDEX IF NOT EXISTS item_attempt_ordinal ON item(attempt_id, ordinal, locator);
CREATE TABLE IF NOT EXISTS passage (
  attempt_id TEXT NOT NULL, locator TEXT NOT NULL, passage_id TEXT NOT NULL, text TEXT NOT NULL,
  encoding TEXT NOT NULL DEFAULT '', provenance_json TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY (attempt_id, locator, passage_id));
CREATE TABLE IF NOT EXISTS search_document (
  rowid INTEGER PRIMARY KEY, attempt_id TEXT NOT NULL, volume TEXT NOT NULL, path TEXT NOT NULL,
  locator TEXT NOT NULL, title TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '', source_title TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS search_document_source ON search_document(volume, path, attempt_id);
CREATE TABLE IF NOT EXISTS run (
  id TEXT PRIMARY KEY, selection_revision INTEGER NOT NULL DEFAULT 0, phase TEXT NOT NULL, state TEXT NOT NULL,
  counters_json TEXT NOT NULL DEFAULT '{}', cursor_volume TEXT NOT NULL DEFAULT '',
  cursor_path TEXT NOT NULL DEFAULT '', started_at TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS queue (
  run_id TEXT NOT NULL, volume TEXT NOT NULL, path TEXT NOT NULL, source_hash TEXT NOT NULL,
  source_size INTEGER NOT NULL DEFAULT 0, source_modified TEXT NOT NULL DEFAULT '', state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0, item_count INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (run_id, volume, path));
CREATE INDEX IF NOT EXISTS queue_pending ON queue(run_id, state, volume, path);
CREATE TABLE IF NOT EXISTS consumer_checkpoint (
  consumer_id TEXT NOT NULL, volume TEXT NOT NULL DEFAULT '', watermark INTEGER NOT NULL,
  updated_at TEXT NOT NULL, PRIMARY KEY (consumer_id, volume));
)sql";

constexpr std::string_view kFtsSchema =
    "CREATE VIRTUAL TABLE IF NOT EXISTS item_fts USING fts5(title, body, kind, source_title, "
    "content='search_document', content_rowid='rowid', tokenize='unicode61 remove_diacritics 2')";

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.find("..") != std::string_view::npos) return false;
  for (size_t i = 0; i < id.size(); i++) {
    char c = id[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '-'))) return false;
  }
  return true;
}

std::string uriPath(std::string_view path) {
  std::string out = "file:";
  for (char c : path) {
    switch (c) {
      case '\\': out.push_back('/'); break;
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Status ensureColumn(sql::Conn& c, std::string_view table, std::string_view column, std::string_view decl) {
  {
    auto st = ZAR_TRY(c.Prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?"));
    ZAR_CHECK(st.BindAll(table, column));
    if (ZAR_TRY(st.Step())) return {};
  }
  return c.Exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(decl));
}

// Version 2 kept no search documents: builds them for every active attempt, and moves
// the store to version 3 in the same transaction.
Status migrateSearchDocuments(sql::Conn& c) {
  auto tx = ZAR_TRY(sql::Tx::Begin(c));
  int64_t oversized = 0;
  {
    auto st = ZAR_TRY(c.Prepare(
        "SELECT count(*) FROM (SELECT p.attempt_id, p.locator FROM passage p "
        "WHERE p.attempt_id IN (SELECT active_attempt FROM source WHERE active_attempt <> '') "
        "GROUP BY p.attempt_id, p.locator HAVING sum(length(CAST(p.text AS BLOB))) > 1048576)"));
    ZAR_TRY(st.Step());
    oversized = st.Int64(0);
  }
  if (oversized > 0)
    return Fail(Errorf("catalog schema migration found %d items with passage text over 1 MiB; clear and rebuild "
                       "this derived catalog",
                       oversized));
  ZAR_CHECK(c.Exec("INSERT INTO item_fts(item_fts) VALUES ('delete-all')"));
  ZAR_CHECK(c.Exec("DELETE FROM search_document"));
  ZAR_CHECK(c.Exec(
      "INSERT INTO search_document(attempt_id, volume, path, locator, title, body, kind, source_title) "
      "SELECT i.attempt_id, s.volume, s.path, i.locator, i.title, "
      "COALESCE((SELECT group_concat(p.text, ' ') FROM passage p WHERE p.attempt_id = i.attempt_id "
      "AND p.locator = i.locator), ''), i.kind, i.source_title "
      "FROM item i JOIN source s ON s.active_attempt = i.attempt_id AND s.active_attempt <> '' ORDER BY i.rowid"));
  ZAR_CHECK(c.Exec("INSERT INTO item_fts(item_fts) VALUES ('rebuild')"));
  ZAR_CHECK(c.Run("UPDATE catalog_meta SET value = ? WHERE key = 'schema_version'", kSchemaVersion));
  return tx.Commit();
}

Status createAndMigrate(sql::Conn& c) {
  ZAR_CHECK(c.Exec("PRAGMA synchronous=NORMAL"));
  ZAR_CHECK(c.Exec(kSchema));
  ZAR_CHECK(c.Exec(kFtsSchema));
  std::string version;
  {
    auto st = ZAR_TRY(c.Prepare("SELECT value FROM catalog_meta WHERE key = 'schema_version'"));
    if (ZAR_TRY(st.Step())) version = st.Text(0);
  }
  if (version.empty()) {
    auto st = ZAR_TRY(c.Prepare("SELECT count(*) FROM catalog_meta WHERE key = 'schema_version'"));
    ZAR_TRY(st.Step());
    if (st.Int64(0) == 0) {
      st.Reset();
      ZAR_CHECK(c.Run("INSERT INTO catalog_meta(key, value) VALUES ('schema_version', ?)", kSchemaVersion));
      version = kSchemaVersion;
    }
  }
  if (version == "1") {
    ZAR_CHECK(ensureColumn(c, "queue", "source_size", "INTEGER NOT NULL DEFAULT 0"));
    ZAR_CHECK(ensureColumn(c, "queue", "source_modified", "TEXT NOT NULL DEFAULT ''"));
    version = "2";
  }
  if (version == "2") {
    ZAR_CHECK(migrateSearchDocuments(c));
    version = kSchemaVersion;
  }
  if (version != kSchemaVersion) return Fail(Errorf("unsupported catalog schema version %s", version));
  return {};
}

}  // namespace

Result<std::string> Path(std::string_view root, std::string_view catalog_id) {
  if (!validID(catalog_id)) return Fail(Errorf("invalid catalog id %q", catalog_id));
  return (std::filesystem::path(std::string(root)) / ".zevarizov" / "catalogs" / std::string(catalog_id) /
          "index.sqlite")
      .string();
}

Result<std::shared_ptr<Store>> Store::Open(std::string_view root, std::string_view catalog_id) {
  std::string path = ZAR_TRY(Path(root, catalog_id));
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Fail(base::OsErr("mkdir", folder.string(), ec.value()));
  sql::PoolOptions opts;
  opts.readers = kReaders;
  opts.lazy_readers = true;
  opts.reader_setup = "PRAGMA synchronous=NORMAL";
  opts.open.damaged_advice = "clear and rebuild this derived catalog";
  auto pool = ZAR_TRY(sql::Pool::Open(uriPath(path), opts));
  Status ready = [&]() -> Status {
    auto w = ZAR_TRY(pool->Write());
    return createAndMigrate(*w);
  }();
  if (!ready) {
    pool->Close();
    return Fail(ready.error());
  }
  std::shared_ptr<Store> s(new Store());
  s->db_ = std::move(pool);
  s->path_ = std::move(path);
  s->catalog_id_ = std::string(catalog_id);
  return s;
}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  if (db_) db_->Close();
  return {};
}

Status Store::write(const std::function<Status(sql::Conn&)>& work) {
  std::lock_guard lock(wmu_);
  auto w = ZAR_TRY(db_->Write());
  auto tx = ZAR_TRY(sql::Tx::Begin(*w));
  ZAR_CHECK(work(*w));
  return tx.Commit();
}

Status deleteAttemptSearchDocs(sql::Conn& c, std::string_view attempt_id) {
  // The FTS5 delete command needs each row's stored values; reading them straight from
  // search_document within the same statement keeps the read ahead of the delete below.
  ZAR_CHECK(c.Run("INSERT INTO item_fts(item_fts, rowid, title, body, kind, source_title) "
                  "SELECT 'delete', rowid, title, body, kind, source_title FROM search_document WHERE attempt_id = ?",
                  attempt_id));
  return c.Run("DELETE FROM search_document WHERE attempt_id = ?", attempt_id);
}

namespace {

// Deletes the attempts selected by where (over attempt's own columns) with their
// items, passages and pages: a restored file whose identity is unchanged derives the
// same attempt id, and stale page rows would refuse its first page.
template <class... A>
Status deleteAttempts(sql::Conn& c, std::string_view where, const A&... args) {
  const std::string sel = "SELECT id FROM attempt WHERE " + std::string(where);
  ZAR_CHECK(c.Run("DELETE FROM item WHERE attempt_id IN (" + sel + ")", args...));
  ZAR_CHECK(c.Run("DELETE FROM passage WHERE attempt_id IN (" + sel + ")", args...));
  ZAR_CHECK(c.Run("DELETE FROM page WHERE attempt_id IN (" + sel + ")", args...));
  return c.Run("DELETE FROM attempt WHERE " + std::string(where), args...);
}

}  // namespace

Status Store::RemoveSource(std::string_view volume, std::string_view path) {
  if (volume.empty()) return Fail("source volume is required");
  ZAR_CHECK(files::ValidateStoredZarPath(path));
  return write([&](sql::Conn& c) -> Status {
    std::string active;
    {
      auto st = ZAR_TRY(c.Prepare("SELECT active_attempt FROM source WHERE volume = ? AND path = ?"));
      ZAR_CHECK(st.BindAll(volume, path));
      if (!ZAR_TRY(st.Step())) return {};
      active = st.Text(0);
    }
    if (!active.empty()) ZAR_CHECK(deleteAttemptSearchDocs(c, active));
    ZAR_CHECK(deleteAttempts(c, "volume = ? AND path = ?", volume, path));
    return c.Run("DELETE FROM source WHERE volume = ? AND path = ?", volume, path);
  });
}

Status Store::RemoveVolume(std::string_view volume) {
  if (volume.empty()) return Fail("source volume is required");
  return write([&](sql::Conn& c) -> Status {
    ZAR_CHECK(c.Run("INSERT INTO item_fts(item_fts, rowid, title, body, kind, source_title) "
                    "SELECT 'delete', rowid, title, body, kind, source_title FROM search_document WHERE volume = ?",
                    volume));
    ZAR_CHECK(c.Run("DELETE FROM search_document WHERE volume = ?", volume));
    ZAR_CHECK(deleteAttempts(c, "volume = ?", volume));
    return c.Run("DELETE FROM source WHERE volume = ?", volume);
  });
}

Status Store::RenameVolume(std::string_view old_id, std::string_view new_id) {
  if (old_id.empty() || new_id.empty() || old_id == new_id) return Fail("invalid catalog volume rename");
  const std::string old_prefix = "@" + std::string(old_id);
  const std::string new_prefix = "@" + std::string(new_id);
  return write([&](sql::Conn& c) -> Status {
    for (std::string_view table : {"source", "attempt", "search_document", "queue"}) {
      // Only the volume's own prefix moves: "@docs" or "@docs/...", never "@docsx/...".
      ZAR_CHECK(c.Run("UPDATE " + std::string(table) +
                          " SET volume = ?1, path = CASE WHEN path = ?2 OR substr(path, 1, length(?2) + 1) = ?2 || '/' "
                          "THEN ?3 || substr(path, length(?2) + 1) ELSE path END WHERE volume = ?4",
                      new_id, old_prefix, new_prefix, old_id));
    }
    return c.Run("DELETE FROM consumer_checkpoint WHERE volume = ?", old_id);
  });
}

}  // namespace zar::catalog
