#include "vectors/store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "vectors/markers.h"

namespace zar::vectors {
namespace {

namespace sq = base::sqlite;

constexpr std::string_view kSuffix = ".sqlite";
// The page size of a new index file. Nearly all of the file is vec0's vector chunks,
// blobs of a megabyte that a search reads whole: on 4 KiB pages each is a chain of 256
// overflow pages, each a read call and a page-cache buffer of its own. On 32 KiB pages
// the chain is 32 long and a search over 50,000 chunks took about 40% less time.
constexpr int kPageSize = 32768;
// The bound on the write-ahead log of an index open for writing. A build commits a few
// megabytes of vectors at a time; left to SQLite, every commit past a thousand pages
// would copy the log back and sync both files on the build's one writer, about as long
// as all its vec0 inserts. Bounded, the copy runs on a thread of its own beside it.
constexpr int64_t kWalLimitBytes = int64_t{64} << 20;

constexpr std::string_view kCoreSchema =
    "CREATE TABLE IF NOT EXISTS meta (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  root_rel TEXT NOT NULL,\n"
    "  model TEXT NOT NULL,\n"
    "  dim INTEGER NOT NULL,\n"
    "  chunker TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL,\n"
    "  built_at TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS sources (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  path TEXT NOT NULL UNIQUE,\n"
    "  size INTEGER NOT NULL,\n"
    "  mtime TEXT NOT NULL,\n"
    "  chunks INTEGER NOT NULL,\n"
    "  hash TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS chunks (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  source_id INTEGER NOT NULL,\n"
    "  ordinal INTEGER NOT NULL,\n"
    "  text TEXT NOT NULL\n"
    ");\n";

constexpr std::string_view kGraphSchema =
    "CREATE TABLE IF NOT EXISTS graph_meta (\n"
    "  k INTEGER NOT NULL,\n"
    "  min_weight REAL NOT NULL,\n"
    "  built_at TEXT NOT NULL,\n"
    "  sources INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS graph_nodes (\n"
    "  path TEXT PRIMARY KEY,\n"
    "  cluster INTEGER\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS graph_edges (\n"
    "  a TEXT NOT NULL,\n"
    "  b TEXT NOT NULL,\n"
    "  weight REAL NOT NULL,\n"
    "  PRIMARY KEY (a, b)\n"
    ");\n";

constexpr std::string_view kMeansSchema =
    "CREATE TABLE IF NOT EXISTS file_means (\n"
    "  path TEXT PRIMARY KEY,\n"
    "  embedding BLOB NOT NULL\n"
    ");\n";

constexpr std::string_view kLabelSchema =
    "CREATE TABLE IF NOT EXISTS label_meta (\n"
    "  built_at TEXT NOT NULL,\n"
    "  phrases_hash TEXT NOT NULL,\n"
    "  classifiers TEXT NOT NULL,\n"
    "  helper_on INTEGER NOT NULL,\n"
    "  model TEXT NOT NULL,\n"
    "  sources INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS label_scores (\n"
    "  path TEXT NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  rank INTEGER NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  prompt TEXT NOT NULL DEFAULT '',\n"
    "  score REAL NOT NULL,\n"
    "  distance REAL NOT NULL,\n"
    "  mtime TEXT NOT NULL,\n"
    "  size INTEGER NOT NULL,\n"
    "  PRIMARY KEY (path, source, rank)\n"
    ");\n";

bool isAllowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A regular file, following a symbolic link as listing the folder would.
bool isRegularEntry(const std::string& dir, const base::DirEntry& e) {
  if (e.type == base::FileType::Regular) return true;
  if (e.type == base::FileType::Directory) return false;
  auto info = base::Stat(base::Join(dir, e.name));
  return info && info->IsRegular();
}

Result<std::vector<std::string>> listIDs(const std::string& root) {
  auto dir = Dir(root);
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (entries.error().Is(base::ErrNotExist)) return std::vector<std::string>{};
    return Fail(entries.error());
  }
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (!base::HasSuffix(e.name, kSuffix)) continue;
    if (e.IsDir()) continue;
    if (e.type != base::FileType::Regular) {
      auto info = base::Stat(base::Join(dir, e.name));
      if (info && info->IsDir()) continue;
    }
    std::string id = e.name.substr(0, e.name.size() - kSuffix.size());
    if (!ValidID(id)) continue;
    out.push_back(std::move(id));
  }
  return out;
}

enum class listFailures { kSkip, kFail, kList };

Result<std::vector<Meta>> list(const std::string& root, listFailures failures, bool counts) {
  std::vector<Meta> out;
  for (const std::string& id : ZAR_TRY(listIDs(root))) {
    auto store = counts ? Store::Open(root, id) : Store::OpenForUpdate(root, id);
    if (!store) {
      Error err = Errorf("open vector index %s: %w", id, store.error());
      if (failures == listFailures::kFail) return Fail(std::move(err));
      if (failures == listFailures::kList) {
        Meta broken;
        broken.ID = id;
        broken.Error = err.Message();
        out.push_back(std::move(broken));
      }
      continue;
    }
    out.push_back((*store)->Meta());
    (void)(*store)->Close();
  }
  return out;
}

// PRAGMA data_version: it changes when another connection commits to the file.
Result<int64_t> dataVersion(sq::Conn& db) {
  auto st = ZAR_TRY(db.Prepare("PRAGMA data_version"));
  const bool row = ZAR_TRY(st.Step());
  const int64_t v = row ? st.Int64(0) : 0;
  st.Reset();
  if (!row) return Fail(ErrNoRows);
  return v;
}

}  // namespace

std::string Dir(const std::string& root) { return base::Join(base::Join(root, ".zevarizov"), "vectors"); }

std::string FilePath(const std::string& root, std::string_view id) {
  return base::Join(Dir(root), std::string(id) + std::string(kSuffix));
}

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    if (!isAllowed(c)) return false;
  }
  return true;
}

std::string Slug(std::string_view folder) {
  std::string s(folder);
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return "root";
  s = s.substr(b, s.find_last_not_of('/') - b + 1);
  std::string out;
  bool sep = true;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      sep = false;
    } else if (c == '.' || c == '_' || c == '-' || c == '/') {
      if (!sep) out.push_back('-');
      sep = true;
    }
  }
  size_t ob = out.find_first_not_of('-');
  if (ob == std::string::npos) return "folder";
  out = out.substr(ob, out.find_last_not_of('-') - ob + 1);
  if (out.size() > 60) out.resize(60);
  return out;
}

Result<std::string> UniqueID(const std::string& root, std::string_view wanted) {
  std::string id(wanted);
  if (!ValidID(id)) id = Slug(id);
  if (!ValidID(id)) return Fail(ErrInvalidID);
  auto st = base::Stat(FilePath(root, id));
  if (!st) {
    if (st.error().Is(base::ErrNotExist)) return id;
    return Fail(st.error());
  }
  for (int i = 2; i <= 99; ++i) {
    auto candidate = Sprintf("%s-%d", id, i);
    auto cst = base::Stat(FilePath(root, candidate));
    if (!cst && cst.error().Is(base::ErrNotExist)) return candidate;
  }
  return Fail(Errorf("vectors: could not allocate an id for %s", id));
}

Result<bool> HasIndexFiles(const std::string& root) {
  auto dir = Dir(root);
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (entries.error().Is(base::ErrNotExist)) return false;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (base::HasSuffix(e.name, kSuffix) && isRegularEntry(dir, e)) return true;
  }
  return false;
}

Result<std::vector<Meta>> List(const std::string& root) { return list(root, listFailures::kSkip, true); }
Result<std::vector<Meta>> ListChecked(const std::string& root) { return list(root, listFailures::kFail, true); }
Result<std::vector<Meta>> ListWithFailures(const std::string& root) { return list(root, listFailures::kList, true); }
Result<std::vector<Meta>> ListDefinitionsChecked(const std::string& root) {
  return list(root, listFailures::kFail, false);
}
Result<std::vector<Meta>> ListDefinitions(const std::string& root) { return list(root, listFailures::kSkip, false); }
Result<std::vector<std::string>> ListIDs(const std::string& root) { return listIDs(root); }

Status Delete(const std::string& root, std::string_view id) {
  if (!ValidID(id)) return Fail(ErrInvalidID);
  // A marker naming the deleted index would resume a build of nothing.
  (void)ClearBuilding(root, id);
  auto path = FilePath(root, id);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Fail(ErrNotFound);
    return Fail(base::OsErr("remove", path, errno));
  }
  ::unlink((path + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
  return {};
}

// Store

Store::~Store() { (void)Close(); }

Status Store::checkOpen() const {
  if (!db_.IsOpen()) return Fail("vectors: store is closed");
  return {};
}

Result<std::shared_ptr<Store>> Store::open(const std::string& path) {
  sq::OpenOptions opts;
  opts.vectors = true;
  opts.page_size = kPageSize;
  opts.wal_limit_bytes = kWalLimitBytes;
  auto conn = sq::Conn::Open(path, opts);
  if (!conn) return Fail(conn.error());
  // As the file index: in WAL a commit need not wait for the disk. A crash of the process
  // loses nothing committed, and a power cut at most the last files written, each wholly.
  if (Status st = conn->Exec("PRAGMA synchronous=NORMAL"); !st) return Fail(st.error());
  std::shared_ptr<Store> s(new Store());
  s->path_ = path;
  s->db_ = std::move(*conn);
  return s;
}

Result<std::shared_ptr<Store>> Store::openIndex(const std::string& root, std::string_view id, bool counts) {
  if (!ValidID(id)) return Fail(ErrInvalidID);
  auto path = FilePath(root, id);
  auto st = base::Stat(path);
  if (!st) {
    if (st.error().Is(base::ErrNotExist)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  auto s = ZAR_TRY(open(path));
  s->dev_ = st->dev;
  s->ino_ = st->ino;
  s->mode_ = st->mode;
  Status step = s->loadMeta(counts);
  if (step) step = s->ensureSourceHashSchema();
  if (step) step = s->ensureGraphSchema();
  if (step) step = s->ensureMeansSchema();
  if (step) {
    if (Result<int64_t> v = dataVersion(s->db_); v) {
      s->dataVersion_ = *v;
    } else {
      step = Fail(v.error());
    }
  }
  if (!step) {
    (void)s->Close();
    return Fail(step.error());
  }
  return s;
}

Result<bool> Store::Unchanged() {
  ZAR_CHECK(checkOpen());
  auto info = base::Stat(path_);
  if (!info) {
    if (info.error().Is(base::ErrNotExist)) return false;
    return Fail(info.error());
  }
  if (info->dev != dev_ || info->ino != ino_ || info->mode != mode_) return false;
  return ZAR_TRY(dataVersion(db_)) == dataVersion_;
}

Result<std::shared_ptr<Store>> Store::Open(const std::string& root, std::string_view id) {
  return openIndex(root, id, true);
}

Result<std::shared_ptr<Store>> Store::OpenForUpdate(const std::string& root, std::string_view id) {
  return openIndex(root, id, false);
}

Result<std::shared_ptr<Store>> Store::Create(const std::string& root, vectors::Meta meta) {
  if (!ValidID(meta.ID)) return Fail(ErrInvalidID);
  if (meta.Dim <= 0) return Fail("vectors: dimension required");
  if (meta.Name.empty()) meta.Name = meta.ID;
  if (meta.Model.empty()) meta.Model = kDefaultModel;
  if (meta.Chunker.empty()) meta.Chunker = kDefaultChunker;
  if (meta.CreatedAt.IsZero()) meta.CreatedAt = base::Time::Now();
  auto path = FilePath(root, meta.ID);
  if (base::Stat(path)) return Fail(ErrExists);
  ZAR_CHECK(base::MkdirAll(Dir(root), 0755));
  auto s = ZAR_TRY(open(path));
  Status step = s->initSchema(meta.Dim);
  if (step) step = s->writeMeta(meta);
  if (!step) {
    (void)s->Close();
    ::unlink(path.c_str());
    return Fail(step.error());
  }
  meta.Sources = 0;
  meta.Chunks = 0;
  meta.Stale = false;
  s->meta_ = std::move(meta);
  return s;
}

Status Store::Close() {
  if (!db_.IsOpen()) return {};
  return db_.Close();
}

Status Store::SetCacheBytes(int64_t bytes) {
  ZAR_CHECK(checkOpen());
  // A negative size is in KiB rather than in pages.
  return db_.Exec(Sprintf("PRAGMA cache_size=-%d", std::max<int64_t>(bytes >> 10, 1)));
}

Status Store::initSchema(int64_t dim) {
  ZAR_CHECK(checkOpen());
  ZAR_CHECK(db_.Exec(kCoreSchema));
  ZAR_CHECK(db_.Exec(Sprintf("CREATE VIRTUAL TABLE IF NOT EXISTS chunk_vectors USING vec0(embedding float[%d]);", dim)));
  ZAR_CHECK(ensureGraphSchema());
  ZAR_CHECK(ensureMeansSchema());
  return ensureLabelSchema();
}

Status Store::ensureGraphSchema() {
  ZAR_CHECK(checkOpen());
  return db_.Exec(kGraphSchema);
}

Status Store::ensureMeansSchema() {
  ZAR_CHECK(checkOpen());
  // Once per connection: a meaning search reads the means of up to a hundred files, and
  // parsing the statement again before each read took longer than the reads.
  if (meansSchema_) return {};
  ZAR_CHECK(db_.Exec(kMeansSchema));
  meansSchema_ = true;
  return {};
}

Status Store::ensureLabelSchema() {
  ZAR_CHECK(checkOpen());
  return db_.Exec(kLabelSchema);
}

Status Store::ensureSourceHashSchema() {
  ZAR_CHECK(checkOpen());
  bool has = false;
  {
    auto st = ZAR_TRY(db_.Prepare("PRAGMA table_info(sources)"));
    while (true) {
      auto row = ZAR_TRY(st.Step());
      if (!row) break;
      if (st.TextView(1) == "hash") has = true;
    }
  }
  if (has) return {};
  auto alter = db_.Exec("ALTER TABLE sources ADD COLUMN hash TEXT NOT NULL DEFAULT ''");
  if (alter) return {};
  // Another connection may have added the column between our look and the ALTER.
  auto st = db_.Prepare("SELECT COUNT(*) FROM pragma_table_info('sources') WHERE name = 'hash'");
  if (st) {
    auto row = st->Step();
    if (row && *row && st->Int64(0) == 1) return {};
  }
  return alter;
}

Status Store::writeMeta(const vectors::Meta& meta) {
  ZAR_CHECK(checkOpen());
  std::optional<std::string> built;
  if (meta.BuiltAt) built = base::FormatRfc3339Nano(*meta.BuiltAt);
  return db_.Run(
      "INSERT INTO meta(id, name, root_rel, model, dim, chunker, created_at, built_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
      meta.ID, meta.Name, meta.RootRel, meta.Model, meta.Dim, meta.Chunker, base::FormatRfc3339Nano(meta.CreatedAt),
      built);
}

Status Store::loadMeta(bool counts) {
  ZAR_CHECK(checkOpen());
  vectors::Meta m;
  {
    auto st = ZAR_TRY(db_.Prepare("SELECT id, name, root_rel, model, dim, chunker, created_at, built_at FROM meta LIMIT 1"));
    auto row = ZAR_TRY(st.Step());
    if (!row) return Fail(ErrNoRows);
    m.ID = st.Text(0);
    m.Name = st.Text(1);
    m.RootRel = st.Text(2);
    m.Model = st.Text(3);
    m.Dim = st.Int64(4);
    m.Chunker = st.Text(5);
    if (auto t = st.Time(6)) m.CreatedAt = *t;
    if (!st.IsNull(7) && !st.TextView(7).empty()) {
      if (auto t = st.Time(7)) m.BuiltAt = *t;
    }
    st.Reset();
  }
  if (counts) {
    for (auto [sql, field] : {std::pair{"SELECT COUNT(*) FROM sources", &m.Sources},
                              std::pair{"SELECT COUNT(*) FROM chunks", &m.Chunks}}) {
      auto st = ZAR_TRY(db_.Prepare(sql));
      auto row = ZAR_TRY(st.Step());
      if (row) *field = st.Int64(0);
      st.Reset();
    }
  }
  meta_ = std::move(m);
  return {};
}

Status Store::RefreshCounts() {
  ZAR_CHECK(loadMeta(false));
  // From the source rows, as SetCounts: counting the chunk rows read all of the chunk
  // texts again, a good part of a megabyte for every thousand chunks.
  auto st = ZAR_TRY(db_.Prepare("SELECT COUNT(*), COALESCE(SUM(chunks), 0) FROM sources"));
  if (ZAR_TRY(st.Step())) SetCounts(st.Int64(0), st.Int64(1));
  st.Reset();
  return {};
}

Status Store::MarkBuilt() {
  ZAR_CHECK(checkOpen());
  auto now = base::Time::Now();
  ZAR_CHECK(db_.Run("UPDATE meta SET built_at = ?", base::FormatRfc3339Nano(now)));
  meta_.BuiltAt = now;
  return {};
}

}  // namespace zar::vectors
