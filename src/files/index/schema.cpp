// The index schema, created with IF NOT EXISTS on every open so that an up-to-date
// file passes through unchanged. The migrations run between createSchema and
// createFeedSchema because the feed's index and triggers need the current `files`.
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

constexpr std::string_view kFilesSchema = R"sql(
CREATE TABLE IF NOT EXISTS files (
  volume TEXT NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  extension TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified TEXT NOT NULL,
  created TEXT,
  permissions TEXT NOT NULL,
  kind TEXT NOT NULL,
  mime TEXT NOT NULL,
  lines INTEGER NOT NULL,
  symlink INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  duration REAL NOT NULL,
  camera TEXT NOT NULL,
  taken TEXT,
  gps TEXT NOT NULL,
  font_family TEXT NOT NULL,
  font_style TEXT NOT NULL,
  hash TEXT NOT NULL,
  heavy INTEGER NOT NULL,
  first_seen TEXT NOT NULL,
  parent TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (volume, path)
);
CREATE TABLE IF NOT EXISTS scan_meta (
  volume TEXT PRIMARY KEY,
  scanned_at TEXT NOT NULL,
  root TEXT NOT NULL,
  files INTEGER NOT NULL,
  directories INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS files_extension ON files(extension);
CREATE INDEX IF NOT EXISTS files_first_seen ON files(first_seen);
CREATE INDEX IF NOT EXISTS files_modified ON files(modified);
CREATE INDEX IF NOT EXISTS files_size ON files(size);
CREATE INDEX IF NOT EXISTS files_hash ON files(hash);
-- Link state and extra search paths look rows up by stored path alone.
CREATE INDEX IF NOT EXISTS files_path ON files(path);
)sql";

constexpr std::string_view kFTSSchema = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS files_fts USING fts5(body, tokenize = 'unicode61 remove_diacritics 2');
-- Where the tokens of each body lie (files/index/snippet.h), written and removed with its
-- body row, so that a search hit's snippet reads only the text around its matches.
CREATE TABLE IF NOT EXISTS files_body_marks (id INTEGER PRIMARY KEY, marks BLOB NOT NULL);
)sql";

}  // namespace

const std::string_view kTrigramSchema = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS files_path_fts USING fts5(text, tokenize = 'trigram');
CREATE VIRTUAL TABLE IF NOT EXISTS link_refs_target_fts USING fts5(target, tokenize = 'trigram');
)sql";

namespace {

constexpr std::string_view kRefSchema = R"sql(
CREATE TABLE IF NOT EXISTS canvas_refs (
  canvas_rowid INTEGER NOT NULL,
  node TEXT NOT NULL,
  target TEXT NOT NULL,
  PRIMARY KEY (canvas_rowid, node)
);
CREATE INDEX IF NOT EXISTS canvas_refs_target ON canvas_refs(target);
CREATE TABLE IF NOT EXISTS article_refs (
  article_rowid INTEGER NOT NULL,
  block TEXT NOT NULL,
  target TEXT NOT NULL,
  PRIMARY KEY (article_rowid, block)
);
CREATE INDEX IF NOT EXISTS article_refs_target ON article_refs(target);
CREATE TABLE IF NOT EXISTS structured_refs (
  source_rowid INTEGER NOT NULL,
  via TEXT NOT NULL,
  location TEXT NOT NULL,
  label TEXT NOT NULL,
  target TEXT NOT NULL,
  PRIMARY KEY (source_rowid, location)
);
CREATE INDEX IF NOT EXISTS structured_refs_target ON structured_refs(target);
CREATE TABLE IF NOT EXISTS structured_refs_done (
  source_rowid INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS link_refs (
  link_rowid INTEGER NOT NULL PRIMARY KEY,
  target TEXT NOT NULL,
  target_kind TEXT NOT NULL,
  state TEXT NOT NULL,
  resolved TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS link_refs_target ON link_refs(target);
)sql";

constexpr std::string_view kSideSchema = R"sql(
CREATE TABLE IF NOT EXISTS virtual_files (
  volume TEXT NOT NULL,
  parent_zar TEXT NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  extension TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified TEXT NOT NULL,
  kind TEXT NOT NULL,
  mime TEXT NOT NULL,
  first_seen TEXT NOT NULL,
  PRIMARY KEY (volume, parent_zar, path)
);
CREATE INDEX IF NOT EXISTS virtual_files_volume ON virtual_files(volume);
CREATE INDEX IF NOT EXISTS virtual_files_parent ON virtual_files(volume, parent_zar);
CREATE TABLE IF NOT EXISTS plugin_inspector (
  plugin_id TEXT NOT NULL,
  content_digest TEXT NOT NULL,
  inspector_id TEXT NOT NULL,
  file_path TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified TEXT NOT NULL,
  fields TEXT NOT NULL,
  search_text TEXT NOT NULL,
  complete INTEGER NOT NULL,
  observed_at TEXT NOT NULL,
  PRIMARY KEY (plugin_id, content_digest, inspector_id, file_path)
);
CREATE INDEX IF NOT EXISTS plugin_inspector_plugin ON plugin_inspector(plugin_id);
CREATE INDEX IF NOT EXISTS plugin_inspector_digest ON plugin_inspector(plugin_id, content_digest);
CREATE INDEX IF NOT EXISTS plugin_inspector_inspector ON plugin_inspector(plugin_id, content_digest, inspector_id);
CREATE INDEX IF NOT EXISTS plugin_inspector_file ON plugin_inspector(file_path);
CREATE TABLE IF NOT EXISTS plugin_record_projection (
  volume TEXT NOT NULL,
  path TEXT NOT NULL,
  field TEXT NOT NULL,
  plugin_id TEXT NOT NULL,
  content_digest TEXT NOT NULL,
  inspector_id TEXT NOT NULL,
  PRIMARY KEY (volume, path, field)
);
CREATE INDEX IF NOT EXISTS plugin_record_projection_owner ON plugin_record_projection(plugin_id, content_digest, inspector_id);
CREATE TABLE IF NOT EXISTS executable_inspect (
  plugin_id TEXT NOT NULL,
  content_digest TEXT NOT NULL,
  contribution_id TEXT NOT NULL,
  file_path TEXT NOT NULL,
  file_hash TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL,
  modified TEXT NOT NULL,
  manifest TEXT NOT NULL,
  complete INTEGER NOT NULL,
  observed_at TEXT NOT NULL,
  PRIMARY KEY (plugin_id, content_digest, contribution_id, file_path)
);
CREATE INDEX IF NOT EXISTS executable_inspect_plugin ON executable_inspect(plugin_id);
CREATE INDEX IF NOT EXISTS executable_inspect_digest ON executable_inspect(plugin_id, content_digest);
CREATE INDEX IF NOT EXISTS executable_inspect_file ON executable_inspect(file_path);
)sql";

// The feed triggers compare with IS NOT so that a NULL never hides a change.
constexpr std::string_view kFeedSchema = R"sql(
CREATE INDEX IF NOT EXISTS files_catalog_sources ON files(volume, extension, path);
CREATE TABLE IF NOT EXISTS source_index_changes (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  volume TEXT NOT NULL,
  path TEXT NOT NULL,
  extension TEXT NOT NULL,
  hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified TEXT NOT NULL,
  present INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS source_index_consumers (
  consumer_id TEXT PRIMARY KEY,
  checkpoint INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS source_index_changes_volume_path ON source_index_changes(volume, path, sequence);
CREATE TRIGGER IF NOT EXISTS files_catalog_insert AFTER INSERT ON files BEGIN
  INSERT INTO source_index_changes(volume, path, extension, hash, size, modified, present)
  VALUES (new.volume, new.path, new.extension, new.hash, new.size, new.modified, 1);
END;
CREATE TRIGGER IF NOT EXISTS files_catalog_delete AFTER DELETE ON files BEGIN
  INSERT INTO source_index_changes(volume, path, extension, hash, size, modified, present)
  VALUES (old.volume, old.path, old.extension, old.hash, old.size, old.modified, 0);
END;
CREATE TRIGGER IF NOT EXISTS files_catalog_update AFTER UPDATE OF volume, path, extension, hash, size, modified ON files
WHEN old.volume IS NOT new.volume OR old.path IS NOT new.path OR old.extension IS NOT new.extension
  OR old.hash IS NOT new.hash OR old.size IS NOT new.size OR old.modified IS NOT new.modified
BEGIN
  INSERT INTO source_index_changes(volume, path, extension, hash, size, modified, present)
  SELECT old.volume, old.path, old.extension, old.hash, old.size, old.modified, 0
  WHERE old.volume IS NOT new.volume OR old.path IS NOT new.path;
  INSERT INTO source_index_changes(volume, path, extension, hash, size, modified, present)
  VALUES (new.volume, new.path, new.extension, new.hash, new.size, new.modified, 1);
END;
)sql";

}  // namespace

Status createSchema(Conn& conn) {
  ZAR_CHECK(conn.Exec(kFilesSchema));
  ZAR_CHECK(conn.Exec(kFTSSchema));
  ZAR_CHECK(conn.Exec(kTrigramSchema));
  ZAR_CHECK(conn.Exec(kRefSchema));
  return conn.Exec(kSideSchema);
}

Status createFeedSchema(Conn& conn) { return conn.Exec(kFeedSchema); }

Result<bool> tableHasColumn(Conn& conn, std::string_view table, std::string_view column) {
  auto st = ZAR_TRY(conn.Prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?"));
  ZAR_CHECK(st.BindAll(table, column));
  return st.Step();
}

}  // namespace zar::files
