#include "doctypes/store.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/sqlite.h"
#include "base/timefmt.h"

namespace zar::doctypes {
namespace {

namespace sql = base::sqlite;

// The one schema script; the site compiler reads the same tables.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS docs (
    type_id TEXT NOT NULL,
    path TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    title TEXT NOT NULL,
    excerpt TEXT NOT NULL,
    cover TEXT NOT NULL,
    blocks INTEGER NOT NULL,
    modified TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS doc_props (
    path TEXT NOT NULL,
    key TEXT NOT NULL,
    ord INTEGER NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (path, key, ord)
);
CREATE INDEX IF NOT EXISTS docs_type ON docs(type_id);
CREATE INDEX IF NOT EXISTS docs_modified ON docs(modified);
CREATE INDEX IF NOT EXISTS docs_title ON docs(title);
CREATE INDEX IF NOT EXISTS doc_props_key_value ON doc_props(key, value);
CREATE INDEX IF NOT EXISTS doc_props_path ON doc_props(path);
)";

// The secondary indexes: the end of the schema script.
constexpr std::string_view kMakeIndex = "CREATE INDEX IF NOT EXISTS ";
constexpr std::string_view kIndexes = kSchema.substr(kSchema.find(kMakeIndex));

// Drops every index kIndexes makes, named as it names them.
Status dropIndexes(sql::Conn& conn) {
  for (size_t at = kIndexes.find(kMakeIndex); at != std::string_view::npos; at = kIndexes.find(kMakeIndex, at)) {
    at += kMakeIndex.size();
    const std::string_view name = kIndexes.substr(at, kIndexes.find(' ', at) - at);
    ZAR_CHECK(conn.Exec("DROP INDEX " + std::string(name)));
  }
  return {};
}

constexpr std::string_view kUpsertDoc =
    "INSERT OR REPLACE INTO docs(\n"
    "        type_id, path, name, title, excerpt, cover, blocks, modified\n"
    "    ) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kDeleteProps = "DELETE FROM doc_props WHERE path = ?";
constexpr std::string_view kInsertProp = "INSERT INTO doc_props(path, key, ord, value) VALUES (?, ?, ?, ?)";

// The pool's writer plus three readers: four connections in all.
constexpr int kReaders = 3;

// Whether the stored row of r.Path holds r exactly, props included: a rescan hands
// every document again, and rewriting an unchanged one would commit (and sync) it.
Result<bool> storedAs(sql::Conn& conn, const Row& r, const std::string& modified) {
  {
    auto st = ZAR_TRY(
        conn.Prepare("SELECT type_id, name, title, excerpt, cover, blocks, modified FROM docs WHERE path = ?"));
    ZAR_CHECK(st.BindAll(r.Path));
    if (!ZAR_TRY(st.Step())) return false;
    if (st.Text(0) != r.TypeID || st.Text(1) != r.Name || st.Text(2) != r.Title || st.Text(3) != r.Excerpt ||
        st.Text(4) != r.Cover || st.Int64(5) != r.Blocks || st.Text(6) != modified) {
      return false;
    }
  }
  std::vector<const Prop*> want;
  want.reserve(r.Props.size());
  for (const Prop& p : r.Props) want.push_back(&p);
  std::sort(want.begin(), want.end(),
            [](const Prop* a, const Prop* b) { return std::tie(a->Key, a->Ord) < std::tie(b->Key, b->Ord); });
  auto st = ZAR_TRY(conn.Prepare("SELECT key, ord, value FROM doc_props WHERE path = ? ORDER BY key, ord"));
  ZAR_CHECK(st.BindAll(r.Path));
  size_t i = 0;
  while (ZAR_TRY(st.Step())) {
    if (i == want.size() || st.Text(0) != want[i]->Key || st.Int64(1) != want[i]->Ord ||
        st.Text(2) != want[i]->Value) {
      return false;
    }
    i++;
  }
  return i == want.size();
}

// Whether either table holds a row.
Result<bool> anyStored(sql::Conn& conn) {
  for (const char* probe : {"SELECT 1 FROM docs LIMIT 1", "SELECT 1 FROM doc_props LIMIT 1"}) {
    auto st = ZAR_TRY(conn.Prepare(probe));
    if (ZAR_TRY(st.Step())) return true;
  }
  return false;
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string StorePath(const std::string& root) { return base::Join(root, ".zevarizov", "db/types.sqlite"); }

std::string uriPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  // "/" is already the separator here; a backslash is an ordinary character of a Linux
  // file name and must reach SQLite unchanged.
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out;
}

Store::Store(std::shared_ptr<sql::Pool> db, SkippedRowLog skipped) : skipped_(std::move(skipped)), db_(std::move(db)) {}

Store::~Store() { (void)Close(); }

Result<std::shared_ptr<Store>> Store::Open(const std::string& path, SkippedRowLog skipped) {
  ZAR_CHECK(base::MkdirAll(base::Dir(path), 0755));
  sql::PoolOptions opts;
  opts.readers = kReaders;
  auto pool = ZAR_TRY(sql::Pool::Open("file:" + uriPath(path), opts));
  // The lambda gives the writer back before the pool may have to be closed.
  Status st = [&]() -> Status {
    auto w = ZAR_TRY(pool->Write());
    // SQLite's LIKE ignores ASCII case by default; paths on Linux differ by case, and the
    // memory copy compares them exactly, so the prefix delete must too.
    ZAR_CHECK(w->Exec("PRAGMA case_sensitive_like = ON"));
    return sql::ApplySchema(*w, kSchema);
  }();
  if (!st) {
    pool->Close();
    return Fail(st.error());
  }
  return std::shared_ptr<Store>(new Store(std::move(pool), std::move(skipped)));
}

Status Store::Close() {
  std::lock_guard lock(wmu_);
  if (db_) db_->Close();
  db_.reset();
  return {};
}

Status Store::CheckpointLog() {
  std::lock_guard lock(wmu_);
  if (!db_) return Fail(sql::ErrPoolClosed);
  auto conn = ZAR_TRY(db_->Write());
  return conn->CheckpointLog();
}

Status Store::UpsertBatch(const std::vector<Row>& rows) {
  ZAR_CHECK(upsertBatch(rows, true));
  return {};
}

Result<bool> Store::upsertBatch(const std::vector<Row>& rows, bool synced, bulkLoad* bulk, std::vector<Row>* owned) {
  if (rows.empty()) return false;
  std::lock_guard lock(wmu_);
  if (!db_) return Fail(sql::ErrPoolClosed);
  auto conn = ZAR_TRY(db_->Write());
  sql::LoweredSync unsynced(*conn);
  if (!synced) ZAR_CHECK(unsynced.Lower("NORMAL"));
  auto tx = ZAR_TRY(sql::Tx::Begin(*conn));
  // Rows added to empty tables take about half the time when their indexes are made
  // once at the end rather than kept up row by row, and their commits carry fewer pages.
  bool dropping = false;
  if (bulk && bulk->asked && writes_ != bulk->writes) bulk->others = true;
  if (bulk && !bulk->asked) {
    dropping = !ZAR_TRY(anyStored(*conn));
    if (dropping) ZAR_CHECK(dropIndexes(*conn));
  }
  bool wrote = false;
  {
    auto up = ZAR_TRY(conn->Prepare(kUpsertDoc));
    auto del = ZAR_TRY(conn->Prepare(kDeleteProps));
    auto ins = ZAR_TRY(conn->Prepare(kInsertProp));
    for (const Row& r : rows) {
      const std::string modified = base::FormatRfc3339Nano(r.Modified);
      if (ZAR_TRY(storedAs(*conn, r, modified))) continue;
      wrote = true;
      ZAR_CHECK(up.BindAll(r.TypeID, r.Path, r.Name, r.Title, r.Excerpt, r.Cover, r.Blocks, modified));
      ZAR_CHECK(up.Exec());
      ZAR_CHECK(del.BindAll(r.Path));
      ZAR_CHECK(del.Exec());
      for (const Prop& p : r.Props) {
        ZAR_CHECK(ins.BindAll(r.Path, p.Key, p.Ord, p.Value));
        ZAR_CHECK(ins.Exec());
      }
    }
  }
  ZAR_CHECK(tx.Commit());
  ++writes_;
  if (bulk) {
    if (!bulk->asked) {
      bulk->asked = true;
      bulk->dropped = dropping;
    }
    bulk->writes = writes_;
    if (bulk->dropped) {
      for (const Row& r : rows) bulk->paths.push_back(r.Path);
    }
  }
  if (owned) {
    noteUpsertMoved(*owned);
  } else {
    noteUpsert(rows);
  }
  return wrote || dropping;
}

Status Store::Upsert(const Row& row) { return UpsertBatch(std::vector<Row>{row}); }

Status Store::Delete(std::string_view path) {
  std::lock_guard lock(wmu_);
  if (!db_) return Fail(sql::ErrPoolClosed);
  auto conn = ZAR_TRY(db_->Write());
  auto tx = ZAR_TRY(sql::Tx::Begin(*conn));
  ZAR_CHECK(conn->Run("DELETE FROM doc_props WHERE path = ?", path));
  ZAR_CHECK(conn->Run("DELETE FROM docs WHERE path = ?", path));
  ZAR_CHECK(tx.Commit());
  ++writes_;
  noteDelete(path);
  return {};
}

Status Store::DeletePrefix(std::string_view folder_in) {
  std::string folder(trimSlashes(folder_in));
  std::lock_guard lock(wmu_);
  if (!db_) return Fail(sql::ErrPoolClosed);
  auto conn = ZAR_TRY(db_->Write());
  auto tx = ZAR_TRY(sql::Tx::Begin(*conn));
  std::string pattern = sql::LikeEscape(folder) + "/%";
  ZAR_CHECK(conn->Run("DELETE FROM doc_props WHERE path = ? OR path LIKE ? ESCAPE '\\'", folder, pattern));
  ZAR_CHECK(conn->Run("DELETE FROM docs WHERE path = ? OR path LIKE ? ESCAPE '\\'", folder, pattern));
  ZAR_CHECK(tx.Commit());
  ++writes_;
  noteDeletePrefix(folder);
  return {};
}

Status Store::KeepOnly(const std::vector<std::string>& paths) {
  ZAR_CHECK(keepOnly(paths, true));
  return {};
}

Result<bool> Store::keepOnly(const std::vector<std::string>& paths, bool synced, bulkLoad* bulk) {
  std::lock_guard lock(wmu_);
  if (!db_) return Fail(sql::ErrPoolClosed);
  // The tables of a bulk re-index hold just what it wrote while no other write came in
  // between: when it was given every one of those paths again, there is nothing to remove.
  if (bulk && bulk->dropped && !bulk->others && writes_ == bulk->writes) {
    std::unordered_set<std::string_view> given(paths.begin(), paths.end());
    if (std::all_of(bulk->paths.begin(), bulk->paths.end(), [&](const std::string& p) { return given.contains(p); })) {
      noteKeepOnly(paths);
      return false;
    }
  }
  auto conn = ZAR_TRY(db_->Write());
  sql::LoweredSync unsynced(*conn);
  if (!synced) ZAR_CHECK(unsynced.Lower("NORMAL"));
  auto tx = ZAR_TRY(sql::Tx::Begin(*conn));
  bool wrote = false;
  if (!paths.empty()) {
    // The survivors go through an indexed temporary table so both NOT IN deletes stay
    // cheap however many paths there are; a rollback drops it with the rest.
    ZAR_CHECK(conn->Exec("CREATE TEMP TABLE keep_docs (path TEXT PRIMARY KEY)"));
    {
      auto ins = ZAR_TRY(conn->Prepare("INSERT OR IGNORE INTO keep_docs(path) VALUES (?)"));
      for (const std::string& p : paths) {
        ZAR_CHECK(ins.BindAll(p));
        ZAR_CHECK(ins.Exec());
      }
    }
    ZAR_CHECK(conn->Exec("DELETE FROM doc_props WHERE path NOT IN (SELECT path FROM keep_docs)"));
    wrote = conn->Changes() > 0;
    ZAR_CHECK(conn->Exec("DELETE FROM docs WHERE path NOT IN (SELECT path FROM keep_docs)"));
    wrote = wrote || conn->Changes() > 0;
    ZAR_CHECK(conn->Exec("DROP TABLE keep_docs"));
  } else {
    // Emptying a table rewrites its pages even when it holds nothing, and a scan of a
    // project without documents would commit (and sync) that each time.
    wrote = ZAR_TRY(anyStored(*conn));
    if (wrote) {
      ZAR_CHECK(conn->Exec("DELETE FROM doc_props"));
      ZAR_CHECK(conn->Exec("DELETE FROM docs"));
    }
  }
  ZAR_CHECK(tx.Commit());
  ++writes_;
  noteKeepOnly(paths);
  return wrote;
}

Status Store::syncLog() {
  std::lock_guard lock(wmu_);
  if (!db_) return Fail(sql::ErrPoolClosed);
  auto conn = ZAR_TRY(db_->Write());
  return conn->SyncLog();
}

Status Store::restoreIndexes(bulkLoad& bulk) {
  std::lock_guard lock(wmu_);
  if (!db_) return Fail(sql::ErrPoolClosed);
  auto conn = ZAR_TRY(db_->Write());
  sql::LoweredSync unsynced(*conn);
  ZAR_CHECK(unsynced.Lower("NORMAL"));
  auto tx = ZAR_TRY(sql::Tx::Begin(*conn));
  ZAR_CHECK(conn->Exec(kIndexes));
  ZAR_CHECK(tx.Commit());
  ++writes_;
  bulk.dropped = false;
  return {};
}

// A write that failed committed nothing, and one that changed nothing has nothing to
// bring to the disk.
Status Store::Reindex::Add(std::vector<Row> rows) {
  if (ZAR_TRY(store_.upsertBatch(rows, false, &bulk_, &rows))) unsynced_ = true;
  return {};
}

Status Store::Reindex::Finish(const std::vector<std::string>& paths, const std::function<void()>& placed) {
  if (ZAR_TRY(store_.keepOnly(paths, false, &bulk_))) unsynced_ = true;
  if (placed) placed();
  if (bulk_.dropped) {
    ZAR_CHECK(store_.restoreIndexes(bulk_));
    unsynced_ = true;
  }
  if (!std::exchange(unsynced_, false)) return {};
  return store_.syncLog();
}

Store::Reindex::~Reindex() {
  if (bulk_.dropped && store_.restoreIndexes(bulk_)) unsynced_ = true;
  if (unsynced_) (void)store_.syncLog();
}

}  // namespace zar::doctypes
