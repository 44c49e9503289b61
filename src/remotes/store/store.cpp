// sync.sqlite: four tables brought to their version by user_version steps.
#include "remotes/store/store.h"

#include <utility>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/pathutil.h"
#include "base/timefmt.h"
#include "files/index/paths.h"

namespace zar::remotes {

namespace {

using base::sqlite::Conn;
using base::sqlite::Stmt;
using base::sqlite::Tx;

// Each step is one transaction that ends by writing its version, and creates what it
// creates only when missing: a store left behind between two statements of a step by
// an older build, or by a crash, opens and completes instead of failing on a table
// that already exists.
constexpr std::string_view kStep1 =
    "CREATE TABLE IF NOT EXISTS remotes (\n"
    "  id TEXT PRIMARY KEY,\n  name TEXT NOT NULL,\n  provider TEXT NOT NULL,\n  endpoint TEXT NOT NULL,\n"
    "  region TEXT NOT NULL,\n  bucket TEXT NOT NULL,\n  public_base TEXT NOT NULL,\n"
    "  path_style INTEGER NOT NULL,\n  created_at TEXT NOT NULL\n);\n"
    "CREATE TABLE IF NOT EXISTS bindings (\n"
    "  id TEXT PRIMARY KEY,\n  remote_id TEXT NOT NULL REFERENCES remotes(id),\n  kind TEXT NOT NULL,\n"
    "  path TEXT NOT NULL,\n  prefix TEXT NOT NULL,\n  created_at TEXT NOT NULL\n);\n"
    "CREATE TABLE IF NOT EXISTS objects (\n"
    "  id TEXT PRIMARY KEY,\n  binding_id TEXT NOT NULL REFERENCES bindings(id),\n  path TEXT NOT NULL,\n"
    "  remote_key TEXT NOT NULL,\n  etag TEXT NOT NULL,\n  size INTEGER NOT NULL,\n  last_push TEXT NOT NULL\n);\n"
    "CREATE INDEX IF NOT EXISTS bindings_remote ON bindings(remote_id);\n"
    "CREATE INDEX IF NOT EXISTS objects_binding ON objects(binding_id);\n"
    "PRAGMA user_version = 1;\n";

constexpr std::string_view kStep2Column = "ALTER TABLE objects ADD COLUMN content_hash TEXT NOT NULL DEFAULT ''";
constexpr std::string_view kStep2 =
    "UPDATE objects SET content_hash = etag WHERE content_hash = '';\n"
    "PRAGMA user_version = 2;\n";

constexpr std::string_view kStep3 =
    "CREATE TABLE IF NOT EXISTS listeners (\n"
    "  id TEXT PRIMARY KEY,\n  name TEXT NOT NULL,\n  path TEXT NOT NULL,\n  prefix TEXT NOT NULL,\n"
    "  enabled INTEGER NOT NULL,\n  created_at TEXT NOT NULL\n);\n"
    "PRAGMA user_version = 3;\n";

// Transports whose listings carry no ETag tell a changed object by its size and its
// modification time; rows from before this column compare by size until their next
// transfer.
constexpr std::string_view kStep4Column = "ALTER TABLE objects ADD COLUMN remote_modified INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view kStep4 = "PRAGMA user_version = 4;\n";

// Push and pull look an object up by binding and path once per file, and a public URL
// by path alone; without this index each lookup scans the objects table. Created on
// every open, so stores of any version gain it; it changes no result.
constexpr std::string_view kObjectPathIndex = "CREATE INDEX IF NOT EXISTS objects_path ON objects(path, binding_id)";

constexpr std::string_view kRemoteColumns =
    "SELECT id, name, provider, endpoint, region, bucket, public_base, path_style, created_at FROM remotes";
constexpr std::string_view kBindingColumns = "SELECT id, remote_id, kind, path, prefix, created_at FROM bindings";
constexpr std::string_view kObjectColumns =
    "SELECT id, binding_id, path, remote_key, etag, content_hash, size, last_push, remote_modified FROM objects";
constexpr std::string_view kListenerColumns = "SELECT id, name, path, prefix, enabled, created_at FROM listeners";

std::string formatTime(const base::Time& t) { return base::FormatRfc3339Nano(t); }

// Every stored time, whatever its column, is named created_at in the error.
Result<base::Time> parseTime(const std::string& text) {
  auto t = base::ParseRfc3339(text);
  if (!t) return Fail(Errorf("created_at %q: %w", text, t.error()));
  return *t;
}

Result<Remote> scanRemote(const Stmt& st) {
  Remote r;
  r.ID = st.Text(0);
  r.Name = st.Text(1);
  r.Provider = st.Text(2);
  r.Endpoint = st.Text(3);
  r.Region = st.Text(4);
  r.Bucket = st.Text(5);
  r.PublicBase = st.Text(6);
  r.PathStyle = st.Int64(7) != 0;
  r.CreatedAt = ZAR_TRY(parseTime(st.Text(8)));
  return r;
}

Result<Binding> scanBinding(const Stmt& st) {
  Binding b;
  b.ID = st.Text(0);
  b.RemoteID = st.Text(1);
  b.Kind = st.Text(2);
  b.Path = st.Text(3);
  b.Prefix = st.Text(4);
  b.CreatedAt = ZAR_TRY(parseTime(st.Text(5)));
  return b;
}

Result<Object> scanObject(const Stmt& st) {
  Object o;
  o.ID = st.Text(0);
  o.BindingID = st.Text(1);
  o.Path = st.Text(2);
  o.RemoteKey = st.Text(3);
  o.ETag = st.Text(4);
  o.ContentHash = st.Text(5);
  o.Size = st.Int64(6);
  o.LastPush = ZAR_TRY(parseTime(st.Text(7)));
  o.RemoteModified = st.Int64(8);
  return o;
}

Result<Listener> scanListener(const Stmt& st) {
  Listener l;
  l.ID = st.Text(0);
  l.Name = st.Text(1);
  l.Path = st.Text(2);
  l.Prefix = st.Text(3);
  l.Enabled = st.Int64(4) != 0;
  l.CreatedAt = ZAR_TRY(parseTime(st.Text(5)));
  return l;
}

// Every row of a prepared query, or the first row's failure and no list.
template <class T, class Scan>
Result<std::vector<T>> scanAll(Stmt& st, Scan scan) {
  std::vector<T> out;
  while (ZAR_TRY(st.Step())) {
    auto v = scan(st);
    if (!v) {
      st.Reset();
      return Fail(v.error());
    }
    out.push_back(std::move(*v));
  }
  return out;
}

// The one row of a prepared query, or missing when there is none.
template <class T, class Scan>
Result<T> scanOne(Stmt& st, Scan scan, const Sentinel& missing) {
  if (!ZAR_TRY(st.Step())) return Fail(missing);
  auto v = scan(st);
  st.Reset();
  return v;
}

Result<bool> hasColumn(Conn& conn, std::string_view table, std::string_view column) {
  auto st = ZAR_TRY(conn.Prepare("PRAGMA table_info(" + std::string(table) + ")"));
  while (ZAR_TRY(st.Step())) {
    if (st.TextView(1) == column) {
      st.Reset();
      return true;
    }
  }
  return false;
}

Status migrate(Conn& conn) {
  int version = ZAR_TRY(conn.UserVersion());
  if (version < 1) {
    auto tx = ZAR_TRY(Tx::Begin(conn));
    ZAR_CHECK(conn.Exec(kStep1));
    ZAR_CHECK(tx.Commit());
  }
  if (version < 2) {
    auto tx = ZAR_TRY(Tx::Begin(conn));
    if (!ZAR_TRY(hasColumn(conn, "objects", "content_hash"))) ZAR_CHECK(conn.Exec(kStep2Column));
    ZAR_CHECK(conn.Exec(kStep2));
    ZAR_CHECK(tx.Commit());
  }
  if (version < 3) {
    auto tx = ZAR_TRY(Tx::Begin(conn));
    ZAR_CHECK(conn.Exec(kStep3));
    ZAR_CHECK(tx.Commit());
  }
  if (version < 4) {
    auto tx = ZAR_TRY(Tx::Begin(conn));
    if (!ZAR_TRY(hasColumn(conn, "objects", "remote_modified"))) ZAR_CHECK(conn.Exec(kStep4Column));
    ZAR_CHECK(conn.Exec(kStep4));
    ZAR_CHECK(tx.Commit());
  }
  return {};
}

Result<Conn> openStoreConn(const std::string& path) {
  ZAR_CHECK(base::MkdirAll(base::Dir(path)));
  base::sqlite::OpenOptions opts;
  opts.foreign_keys = true;
  // The version is read before the switch to WAL, which writes the file header: a
  // store newer than this build is refused with its file exactly as it was.
  opts.wal = false;
  Conn conn = ZAR_TRY(Conn::Open(path, opts));
  const int version = ZAR_TRY(conn.UserVersion());
  if (version > kStoreVersion) {
    return Fail(Errorf("remotes: store version %d is newer than %d", version, kStoreVersion));
  }
  {
    auto st = ZAR_TRY(conn.Prepare("PRAGMA journal_mode=WAL"));
    const bool row = ZAR_TRY(st.Step());
    const std::string mode = row ? st.Text(0) : "";
    st.Reset();
    if (mode != "wal") return Fail(Errorf("remotes: journal_mode stays %q, not wal", mode));
  }
  // A push or pull commits one record per file. In WAL mode NORMAL still survives a
  // crash of the process whole and never corrupts the file; a power cut may only take
  // the last records back, which costs a transfer again, where FULL would wait for the
  // disk after every file.
  ZAR_CHECK(conn.Exec("PRAGMA synchronous=NORMAL"));
  ZAR_CHECK(migrate(conn));
  ZAR_CHECK(conn.Exec(kObjectPathIndex));
  return conn;
}

// The rows of table whose path equals "@<old id>" or lies below it.
std::string volumeWhere() { return " WHERE path = ? OR path LIKE ? ESCAPE '\\'"; }

std::string volumePrefix(std::string_view old_id) {
  return "@" + std::string(old_id.empty() ? std::string_view("home") : old_id);
}

Status rewritePaths(Conn& conn, std::string_view table, std::string_view old_id, std::string_view new_id) {
  const std::string prefix = volumePrefix(old_id);
  const std::string pattern = base::sqlite::LikeEscape(prefix) + "/%";
  std::vector<std::string> values;
  {
    auto st = ZAR_TRY(conn.Prepare("SELECT DISTINCT path FROM " + std::string(table) + volumeWhere()));
    ZAR_CHECK(st.BindAll(prefix, pattern));
    while (ZAR_TRY(st.Step())) values.push_back(st.Text(0));
  }
  for (const auto& v : values) {
    const std::string next = files::RewriteZarVolumePrefix(v, old_id, new_id);
    if (next == v) continue;
    ZAR_CHECK(conn.Run("UPDATE " + std::string(table) + " SET path = ? WHERE path = ?", next, v));
  }
  return {};
}

}  // namespace

std::string StorePath(const std::string& root) {
  return base::Join(root, ".zevarizov", "db", "sync.sqlite");
}

Result<std::string> NewID() { return base::RandomHex(16); }

Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  Conn conn = ZAR_TRY(openStoreConn(path));
  return std::shared_ptr<Store>(new Store(std::move(conn)));
}

// --- remotes

Result<std::vector<Remote>> Store::ListRemotes() {
  std::lock_guard lock(mu_);
  auto st = ZAR_TRY(conn_.Prepare(std::string(kRemoteColumns) + " ORDER BY name COLLATE NOCASE, id"));
  return scanAll<Remote>(st, scanRemote);
}

Result<Remote> Store::GetRemote(std::string_view id) {
  std::lock_guard lock(mu_);
  auto st = ZAR_TRY(conn_.Prepare(std::string(kRemoteColumns) + " WHERE id = ?"));
  ZAR_CHECK(st.BindAll(id));
  return scanOne<Remote>(st, scanRemote, ErrRemoteNotFound);
}

Status Store::InsertRemote(const Remote& r) {
  std::lock_guard lock(mu_);
  return conn_.Run(
      "INSERT INTO remotes (id, name, provider, endpoint, region, bucket, public_base, path_style, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      r.ID, r.Name, r.Provider, r.Endpoint, r.Region, r.Bucket, r.PublicBase, r.PathStyle, formatTime(r.CreatedAt));
}

Status Store::UpdateRemote(const Remote& r) {
  std::lock_guard lock(mu_);
  ZAR_CHECK(conn_.Run(
      "UPDATE remotes SET name = ?, provider = ?, endpoint = ?, region = ?, bucket = ?, public_base = ?, "
      "path_style = ? WHERE id = ?",
      r.Name, r.Provider, r.Endpoint, r.Region, r.Bucket, r.PublicBase, r.PathStyle, r.ID));
  if (conn_.Changes() == 0) return Fail(ErrRemoteNotFound);
  return {};
}

Status Store::DeleteRemote(std::string_view id) {
  std::lock_guard lock(mu_);
  auto tx = ZAR_TRY(Tx::Begin(conn_));
  ZAR_CHECK(conn_.Run("DELETE FROM objects WHERE binding_id IN (SELECT id FROM bindings WHERE remote_id = ?)", id));
  ZAR_CHECK(conn_.Run("DELETE FROM bindings WHERE remote_id = ?", id));
  ZAR_CHECK(conn_.Run("DELETE FROM remotes WHERE id = ?", id));
  if (conn_.Changes() == 0) return Fail(ErrRemoteNotFound);  // tx rolls back
  return tx.Commit();
}

// --- bindings

Result<std::vector<Binding>> Store::ListBindings(std::string_view remote_id) {
  std::lock_guard lock(mu_);
  if (remote_id.empty()) {
    auto st = ZAR_TRY(conn_.Prepare(std::string(kBindingColumns) + " ORDER BY path, id"));
    return scanAll<Binding>(st, scanBinding);
  }
  auto st = ZAR_TRY(conn_.Prepare(std::string(kBindingColumns) + " WHERE remote_id = ? ORDER BY path, id"));
  ZAR_CHECK(st.BindAll(remote_id));
  return scanAll<Binding>(st, scanBinding);
}

Result<Binding> Store::GetBinding(std::string_view id) {
  std::lock_guard lock(mu_);
  auto st = ZAR_TRY(conn_.Prepare(std::string(kBindingColumns) + " WHERE id = ?"));
  ZAR_CHECK(st.BindAll(id));
  return scanOne<Binding>(st, scanBinding, ErrBindingNotFound);
}

Status Store::InsertBinding(const Binding& b) {
  std::lock_guard lock(mu_);
  return conn_.Run("INSERT INTO bindings (id, remote_id, kind, path, prefix, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                   b.ID, b.RemoteID, b.Kind, b.Path, b.Prefix, formatTime(b.CreatedAt));
}

Status Store::DeleteBinding(std::string_view id) {
  std::lock_guard lock(mu_);
  auto tx = ZAR_TRY(Tx::Begin(conn_));
  ZAR_CHECK(conn_.Run("DELETE FROM objects WHERE binding_id = ?", id));
  ZAR_CHECK(conn_.Run("DELETE FROM bindings WHERE id = ?", id));
  if (conn_.Changes() == 0) return Fail(ErrBindingNotFound);  // tx rolls back
  return tx.Commit();
}

// --- objects

Result<std::vector<Object>> Store::ListObjects(std::string_view binding_id) {
  std::lock_guard lock(mu_);
  if (binding_id.empty()) {
    auto st = ZAR_TRY(conn_.Prepare(std::string(kObjectColumns) + " ORDER BY path, id"));
    return scanAll<Object>(st, scanObject);
  }
  auto st = ZAR_TRY(conn_.Prepare(std::string(kObjectColumns) + " WHERE binding_id = ? ORDER BY path, id"));
  ZAR_CHECK(st.BindAll(binding_id));
  return scanAll<Object>(st, scanObject);
}

Result<Object> Store::GetObject(std::string_view binding_id, std::string_view path) {
  std::lock_guard lock(mu_);
  return getObjectLocked(binding_id, path);
}

Result<Object> Store::getObjectLocked(std::string_view binding_id, std::string_view path) {
  auto st = ZAR_TRY(conn_.Prepare(std::string(kObjectColumns) + " WHERE binding_id = ? AND path = ?"));
  ZAR_CHECK(st.BindAll(binding_id, files::MustSlash(path)));
  return scanOne<Object>(st, scanObject, ErrObjectNotFound);
}

Status Store::UpsertObject(const Object& o) {
  std::lock_guard lock(mu_);
  auto found = getObjectLocked(o.BindingID, o.Path);
  if (found) {
    return conn_.Run(
        "UPDATE objects SET remote_key = ?, etag = ?, content_hash = ?, size = ?, last_push = ?, remote_modified = ? "
        "WHERE id = ?",
        o.RemoteKey, o.ETag, o.ContentHash, o.Size, formatTime(o.LastPush), o.RemoteModified, found->ID);
  }
  if (!found.error().Is(ErrObjectNotFound)) return Fail(found.error());
  std::string id = o.ID;
  if (id.empty()) id = ZAR_TRY(NewID());
  return conn_.Run(
      "INSERT INTO objects (id, binding_id, path, remote_key, etag, content_hash, size, last_push, remote_modified) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, o.BindingID, o.Path, o.RemoteKey, o.ETag, o.ContentHash, o.Size, formatTime(o.LastPush), o.RemoteModified);
}

Result<std::string> Store::PublicURL(std::string_view volume, std::string_view path) {
  const std::string p = files::MustSlash(path);
  if (p.empty()) return Fail(ErrObjectNotFound);
  const std::string prefix = volumePrefix(volume);
  const std::string pattern = base::sqlite::LikeEscape(prefix) + "/%";
  const bool home = prefix == "@home";
  std::string key, base;
  {
    std::lock_guard lock(mu_);
    auto st = ZAR_TRY(conn_.Prepare(
        "SELECT o.remote_key, r.public_base FROM objects o JOIN bindings b ON o.binding_id = b.id "
        "JOIN remotes r ON b.remote_id = r.id WHERE o.path = ? "
        "AND (b.path = ? OR b.path LIKE ? ESCAPE '\\' OR (? AND substr(b.path, 1, 1) <> '@')) "
        "ORDER BY o.last_push DESC, o.id ASC LIMIT 1"));
    ZAR_CHECK(st.BindAll(p, prefix, pattern, home));
    if (!ZAR_TRY(st.Step())) return Fail(ErrObjectNotFound);
    key = st.Text(0);
    base = st.Text(1);
    st.Reset();
  }
  // An older transfer to another remote is not consulted: the newest one decides.
  std::string url = JoinPublicURL(base, key);
  if (url.empty()) return Fail(ErrObjectNotFound);
  return url;
}

// --- listeners

Result<std::vector<Listener>> Store::ListListeners() {
  std::lock_guard lock(mu_);
  auto st = ZAR_TRY(conn_.Prepare(std::string(kListenerColumns) + " ORDER BY name COLLATE NOCASE, id"));
  return scanAll<Listener>(st, scanListener);
}

Result<Listener> Store::GetListener(std::string_view id) {
  std::lock_guard lock(mu_);
  auto st = ZAR_TRY(conn_.Prepare(std::string(kListenerColumns) + " WHERE id = ?"));
  ZAR_CHECK(st.BindAll(id));
  return scanOne<Listener>(st, scanListener, ErrListenerNotFound);
}

Status Store::InsertListener(const Listener& l) {
  std::lock_guard lock(mu_);
  return conn_.Run("INSERT INTO listeners (id, name, path, prefix, enabled, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                   l.ID, l.Name, l.Path, l.Prefix, l.Enabled, formatTime(l.CreatedAt));
}

Status Store::UpdateListener(const Listener& l) {
  std::lock_guard lock(mu_);
  ZAR_CHECK(conn_.Run("UPDATE listeners SET name = ?, path = ?, prefix = ?, enabled = ? WHERE id = ?", l.Name,
                      l.Path, l.Prefix, l.Enabled, l.ID));
  if (conn_.Changes() == 0) return Fail(ErrListenerNotFound);
  return {};
}

Status Store::DeleteListener(std::string_view id) {
  std::lock_guard lock(mu_);
  ZAR_CHECK(conn_.Run("DELETE FROM listeners WHERE id = ?", id));
  if (conn_.Changes() == 0) return Fail(ErrListenerNotFound);
  return {};
}

// --- paths across volumes

Result<BarePathCounts> Store::MigrateBarePaths() {
  std::lock_guard lock(mu_);
  auto tx = ZAR_TRY(Tx::Begin(conn_));
  std::vector<std::string> values;
  {
    auto st = ZAR_TRY(conn_.Prepare("SELECT DISTINCT path FROM bindings WHERE path <> '' AND path NOT LIKE '@%'"));
    while (ZAR_TRY(st.Step())) values.push_back(st.Text(0));
  }
  BarePathCounts counts;
  for (const auto& v : values) {
    auto next = files::PersistZarPath(v);
    if (!next || *next == v) continue;
    ZAR_CHECK(conn_.Run("UPDATE bindings SET path = ? WHERE path = ?", *next, v));
    counts.Bindings += conn_.Changes();
  }
  ZAR_CHECK(tx.Commit());
  return counts;
}

Result<VolumeRenameCounts> Store::VolumeRenameImpact(std::string_view old_id, std::string_view new_id) {
  std::lock_guard lock(mu_);
  return volumeRenameImpactLocked(old_id, new_id);
}

Result<VolumeRenameCounts> Store::volumeRenameImpactLocked(std::string_view old_id, std::string_view new_id) {
  if (old_id == "home") return Fail(ErrHomeVolumeRename);
  if (old_id == new_id) return Fail(ErrVolumeIDUnchanged);
  const std::string prefix = volumePrefix(old_id);
  const std::string pattern = base::sqlite::LikeEscape(prefix) + "/%";
  VolumeRenameCounts counts;
  for (auto [table, out] : {std::pair{"bindings", &counts.Bindings}, std::pair{"objects", &counts.Objects}}) {
    auto st = ZAR_TRY(conn_.Prepare("SELECT COUNT(*) FROM " + std::string(table) + volumeWhere()));
    ZAR_CHECK(st.BindAll(prefix, pattern));
    if (ZAR_TRY(st.Step())) *out = st.Int64(0);
    st.Reset();
  }
  return counts;
}

Result<VolumeRenameCounts> Store::RenameVolumeID(std::string_view old_id, std::string_view new_id) {
  std::lock_guard lock(mu_);
  const VolumeRenameCounts counts = ZAR_TRY(volumeRenameImpactLocked(old_id, new_id));
  auto tx = ZAR_TRY(Tx::Begin(conn_));
  ZAR_CHECK(rewritePaths(conn_, "bindings", old_id, new_id));
  ZAR_CHECK(rewritePaths(conn_, "objects", old_id, new_id));
  ZAR_CHECK(tx.Commit());
  return counts;
}

}  // namespace zar::remotes
