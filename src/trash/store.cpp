// trash.sqlite: one table, items, created on every open; no migrations.
#include "trash/store.h"

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"

namespace zar::trash {

namespace {

// The project's own folder below its root.
constexpr std::string_view kProjectDir = ".zevarizov";

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS items (id TEXT PRIMARY KEY, original TEXT NOT NULL, name TEXT NOT NULL, "
    "kind TEXT NOT NULL, size INTEGER NOT NULL, trashed_at TEXT NOT NULL, reason TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS items_original ON items (original, trashed_at DESC);";

constexpr std::string_view kColumns = "SELECT id, original, name, kind, size, trashed_at, reason FROM items";

Result<Item> scanItem(const base::sqlite::Stmt& st) {
  Item it;
  it.ID = st.Text(0);
  it.Original = st.Text(1);
  it.Name = st.Text(2);
  it.Kind = st.Text(3);
  it.Size = st.Int64(4);
  it.TrashedAt = ZAR_TRY(st.Time(5));
  it.Reason = st.Text(6);
  return it;
}

}  // namespace

std::string StorePath(const std::string& root) { return base::Join(root, kProjectDir, "db", "trash.sqlite"); }

std::string DirPath(const std::string& root) { return base::Join(root, kProjectDir, "trash"); }

std::string PayloadPath(const std::string& root, std::string_view id) {
  return base::Join(DirPath(root), std::string(id));
}

std::string PurgeStagePath(const std::string& root, std::string_view id) {
  return base::Join(DirPath(root), std::string(kPurgeStagePrefix) + std::string(id));
}

Result<std::string> NewID() { return base::RandomHex(16); }

Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  auto conn = ZAR_TRY(openConn(path, kSchema));
  return std::shared_ptr<Store>(new Store(std::move(conn)));
}

Result<std::shared_ptr<Store>> Store::OpenReadOnly(const std::string& path) {
  auto there = base::Lstat(path);
  if (!there) {
    if (!there.error().Is(base::ErrNotExist)) return Fail(there.error());
    // Nothing was ever trashed: the empty table answers every read as the file would.
    auto conn = ZAR_TRY(base::sqlite::Conn::Open(":memory:"));
    ZAR_CHECK(conn.Exec(kSchema));
    ZAR_CHECK(conn.Exec("PRAGMA query_only=1"));
    return std::shared_ptr<Store>(new Store(std::move(conn)));
  }
  base::sqlite::OpenOptions opts;
  opts.mode = base::sqlite::OpenMode::ReadOnly;
  auto conn = ZAR_TRY(base::sqlite::Conn::Open(path, opts));
  return std::shared_ptr<Store>(new Store(std::move(conn)));
}

Status Store::Insert(const Item& item) {
  std::lock_guard lk(mu_);
  const std::string reason = item.Reason.empty() ? "removed" : item.Reason;
  return conn_.Run("INSERT INTO items (id, original, name, kind, size, trashed_at, reason) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   item.ID, item.Original, item.Name, item.Kind, item.Size, base::FormatRfc3339Nano(item.TrashedAt),
                   reason);
}

Result<Item> Store::Get(std::string_view id) {
  std::lock_guard lk(mu_);
  auto st = ZAR_TRY(conn_.Prepare(std::string(kColumns) + " WHERE id = ?"));
  ZAR_CHECK(st.BindAll(id));
  auto row = ZAR_TRY(st.Step());
  if (!row) return Fail(ErrNotFound);
  return scanItem(st);
}

Status Store::Delete(std::string_view id) {
  std::lock_guard lk(mu_);
  ZAR_CHECK(conn_.Run("DELETE FROM items WHERE id = ?", id));
  if (conn_.Changes() == 0) return Fail(ErrNotFound);
  return {};
}

Result<std::vector<Item>> Store::All() {
  return query(std::string(kColumns) + " ORDER BY trashed_at DESC, original", {}, false);
}

Result<std::vector<Item>> Store::ByOriginal(std::string_view original) {
  return query(std::string(kColumns) + " WHERE original = ? ORDER BY trashed_at DESC", original, true);
}

Result<std::vector<Item>> Store::query(std::string_view sql, std::string_view arg, bool with_arg) {
  std::lock_guard lk(mu_);
  auto st = ZAR_TRY(conn_.Prepare(sql));
  if (with_arg) ZAR_CHECK(st.BindAll(arg));
  std::vector<Item> out;
  for (;;) {
    auto row = st.Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(ZAR_TRY(scanItem(st)));
  }
  return out;
}

Result<int64_t> Store::RewriteOriginalPrefix(std::string_view old_prefix, std::string_view new_prefix) {
  if (old_prefix.empty() || new_prefix.empty() || old_prefix == new_prefix) return int64_t{0};
  std::lock_guard lk(mu_);
  if (!conn_.IsOpen()) return int64_t{0};
  auto tx = ZAR_TRY(base::sqlite::Tx::Begin(conn_));
  // substr and the prefix test work on the bytes (text would count characters), and
  // the byte comparison keeps LIKE's ASCII case folding from moving "@Photos/..." too.
  ZAR_CHECK(conn_.Run(
      "UPDATE items SET original = ? || CAST(substr(CAST(original AS BLOB), ?) AS TEXT) "
      "WHERE original = ? OR (original LIKE ? ESCAPE '\\' AND substr(CAST(original AS BLOB), 1, ?) = CAST(? AS BLOB))",
      new_prefix, static_cast<int64_t>(old_prefix.size()) + 1, old_prefix,
      base::sqlite::LikeEscape(old_prefix) + "/%", static_cast<int64_t>(old_prefix.size()), old_prefix));
  int64_t n = conn_.Changes();
  ZAR_CHECK(tx.Commit());
  return n;
}

}  // namespace zar::trash
