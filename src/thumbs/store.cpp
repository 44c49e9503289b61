#include "thumbs/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "thumbs/render.h"

namespace zar::thumbs {
namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS thumbs ("
    "path TEXT NOT NULL, edge INTEGER NOT NULL, source_mtime TEXT NOT NULL, "
    "source_size INTEGER NOT NULL, generator TEXT NOT NULL, file TEXT NOT NULL, "
    "bytes INTEGER NOT NULL, fail TEXT NOT NULL, created_at TEXT NOT NULL, "
    "PRIMARY KEY (path, edge))";

// Above the high mark a write evicts down to the low mark (80 %, rounded down), so one
// eviction frees a good slice at once rather than one file per write.
constexpr int64_t kHighMark = int64_t{128} << 20;
constexpr int64_t kLowMark = 107374182;

constexpr std::string_view kJPEG = "image/jpeg";
constexpr std::string_view kPNG = "image/png";

std::string_view otherType(std::string_view mime) { return mime == kPNG ? kJPEG : kPNG; }

// The extension of the last element of name, "" when a separator comes first.
std::string_view extOf(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') return {};
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

bool hasFolder(std::string_view name) { return name.find('/') != std::string_view::npos; }

std::string typeOfName(std::string_view name) {
  return base::EqualFoldAscii(extOf(name), ".png") ? std::string(kPNG) : std::string(kJPEG);
}

}  // namespace

std::string StorePath(std::string_view root) { return base::Join(root, ".zevarizov", "db", "thumbs.sqlite"); }
std::string CacheDir(std::string_view root) { return base::Join(root, ".zevarizov", "cache", "thumbs"); }
std::string VolumeStorePath(std::string_view root, std::string_view key) {
  return base::Join(root, ".zevarizov", "volumes", key, "thumbs.sqlite");
}
std::string VolumeCacheDir(std::string_view root, std::string_view key) {
  return base::Join(root, ".zevarizov", "volumes", key, "cache");
}

std::string Entry::Type() const { return typeOfName(File); }

std::string Store::cacheLeaf(std::string_view path, int64_t edge, std::string_view mime) {
  std::string leaf = base::HexEncode(base::Sha256Raw(path).substr(0, 8));
  leaf += "-" + std::to_string(edge);
  leaf += mime == kPNG ? ".png" : ".jpg";
  return leaf;
}

std::string Store::cacheName(std::string_view path, int64_t edge, std::string_view mime) {
  std::string leaf = cacheLeaf(path, edge, mime);
  return leaf.substr(0, 2) + "/" + leaf;
}

std::string Store::legacyCacheName(std::string_view path, int64_t edge, std::string_view mime) {
  return cacheLeaf(path, edge, mime);
}

std::string Store::likePrefix(std::string_view prefix) {
  std::string out;
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out + "/%";
}

Store::Store(base::sqlite::Conn db, std::string cache) : db_(std::move(db)), cache_(std::move(cache)) {}

Store::~Store() { (void)Close(); }

Result<std::shared_ptr<Store>> Store::Open(const std::string& dbPath, const std::string& cacheDir) {
  ZAR_CHECK(base::MkdirAll(base::Dir(dbPath), 0755));
  ZAR_CHECK(base::MkdirAll(cacheDir, 0755));
  base::sqlite::OpenOptions opts;
  opts.busy_timeout_ms = 30000;
  opts.wal = true;
  base::sqlite::Conn db = ZAR_TRY(base::sqlite::Conn::Open(dbPath, opts));
  if (auto st = db.Exec(kSchema); !st) {
    (void)db.Close();
    return Fail(st.error());
  }
  std::shared_ptr<Store> s(new Store(std::move(db), cacheDir));
  // The task holds a plain pointer: Close (also run by the destructor) joins it first.
  Store* raw = s.get();
  s->migration_ = std::jthread([raw](std::stop_token stop) { raw->migrateLegacyFiles(stop); });
  return s;
}

void Store::waitMigration() {
  if (migration_.joinable()) migration_.join();
}

Status Store::Close() {
  std::call_once(closeOnce_, [&] {
    migration_.request_stop();
    if (migration_.joinable()) migration_.join();
    std::lock_guard lock(mu_);
    closeErr_ = db_.Close();
  });
  return closeErr_;
}

Result<std::pair<Entry, bool>> Store::Get(std::string_view path, int64_t edge) {
  std::lock_guard lock(mu_);
  auto st = ZAR_TRY(db_.Prepare(
      "SELECT path, edge, source_mtime, source_size, generator, file, bytes, fail, created_at FROM thumbs "
      "WHERE path = ? AND edge = ?"));
  ZAR_CHECK(st.BindAll(path, edge));
  bool row = ZAR_TRY(st.Step());
  if (!row) return std::pair<Entry, bool>{Entry{}, false};
  Entry e;
  e.Path = st.Text(0);
  e.Edge = st.Int64(1);
  e.Mtime = st.Text(2);
  e.Size = st.Int64(3);
  e.Generator = st.Text(4);
  e.File = st.Text(5);
  e.Bytes = st.Int64(6);
  e.Fail = st.Text(7);
  st.Reset();
  return std::pair<Entry, bool>{std::move(e), true};
}

Result<std::string> Store::Read(const Entry& e) {
  if (!e.Fail.empty()) return Fail(ErrNoThumbnail);
  // Pictures are bounded by the eviction budget; a file beyond it is not ours to read.
  constexpr size_t kLimit = size_t(kHighMark);
  auto data = base::ReadFileLimited(base::Join(cache_, e.File), kLimit);
  if (data || !data.error().Is(base::ErrNotExist)) return data;
  if (hasFolder(e.File)) return data;
  // The migration may have moved the file while the row still names the old place.
  return base::ReadFileLimited(base::Join(cache_, cacheName(e.Path, e.Edge, e.Type())), kLimit);
}

Status Store::Put(std::string_view data, std::string_view mime, Entry e) {
  const std::string name = cacheName(e.Path, e.Edge, mime);
  const std::string full = base::Join(cache_, name);
  ZAR_CHECK(base::MkdirAll(base::Dir(full), 0755));
  ZAR_CHECK(base::WriteFileAtomic(full, data, 0644));
  const std::string_view other = otherType(mime);
  removeFile(cacheName(e.Path, e.Edge, other));
  removeFile(legacyCacheName(e.Path, e.Edge, mime));
  removeFile(legacyCacheName(e.Path, e.Edge, other));
  e.File = name;
  e.Bytes = int64_t(data.size());
  e.Fail.clear();
  std::lock_guard lock(mu_);
  return writeLocked(e);
}

Status Store::PutFail(std::string_view reason, Entry e) {
  for (std::string_view t : {kJPEG, kPNG}) {
    removeFile(cacheName(e.Path, e.Edge, t));
    removeFile(legacyCacheName(e.Path, e.Edge, t));
  }
  e.File.clear();
  e.Bytes = 0;
  e.Fail = reason.empty() ? std::string("unsupported") : std::string(reason);
  std::lock_guard lock(mu_);
  return writeLocked(e);
}

Status Store::writeLocked(const Entry& e) {
  const std::string created = base::FormatRfc3339Nano(base::Time::Now());
  ZAR_CHECK(db_.Run(
      "INSERT OR REPLACE INTO thumbs (path, edge, source_mtime, source_size, generator, file, bytes, fail, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      e.Path, e.Edge, e.Mtime, e.Size, e.Generator, e.File, e.Bytes, e.Fail, created));
  return evictLocked();
}

Status Store::evictLocked() {
  int64_t total = 0;
  {
    auto st = ZAR_TRY(db_.Prepare("SELECT COALESCE(SUM(bytes), 0) FROM thumbs"));
    if (ZAR_TRY(st.Step())) total = st.Int64(0);
    st.Reset();
  }
  if (total <= kHighMark) return {};
  struct victim {
    std::string path, file;
    int64_t edge;
  };
  std::vector<victim> victims;
  {
    // The write times drop trailing zeros of their fraction, so as plain text "...:06Z"
    // would sort after "...:06.5Z"; without the "Z" the text orders as the instants do.
    auto st = ZAR_TRY(db_.Prepare(
        "SELECT path, edge, file, bytes FROM thumbs WHERE bytes > 0 ORDER BY rtrim(created_at, 'Z')"));
    while (total > kLowMark) {
      auto row = st.Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      victims.push_back({st.Text(0), st.Text(2), st.Int64(1)});
      total -= st.Int64(3);
    }
    st.Reset();
  }
  for (const victim& v : victims) {
    removeEntryFiles(v.path, v.edge, v.file);
    ZAR_CHECK(db_.Run("DELETE FROM thumbs WHERE path = ? AND edge = ?", v.path, v.edge));
  }
  return {};
}

Result<std::vector<Store::storedFile>> Store::scanStoredFilesLocked(base::sqlite::Stmt& st) {
  std::vector<storedFile> rows;
  for (;;) {
    auto row = st.Step();
    if (!row) {
      st.Reset();
      return Fail(row.error());
    }
    if (!*row) break;
    rows.push_back({st.Text(0), st.Int64(1), st.Text(2)});
  }
  st.Reset();
  return rows;
}

Status Store::Delete(std::string_view path) {
  std::lock_guard lock(mu_);
  std::vector<storedFile> rows;
  {
    auto st = ZAR_TRY(db_.Prepare("SELECT path, edge, file FROM thumbs WHERE path = ?"));
    ZAR_CHECK(st.BindAll(path));
    rows = ZAR_TRY(scanStoredFilesLocked(st));
  }
  // Most paths a change touches have no thumbnail: a read alone settles those, where a
  // delete would take the write lock and commit once per path.
  if (rows.empty()) return {};
  for (const storedFile& r : rows) removeEntryFiles(r.path, r.edge, r.file);
  return db_.Run("DELETE FROM thumbs WHERE path = ?", path);
}

Status Store::DeletePrefix(std::string_view prefix) {
  if (prefix.empty()) return Fail("empty prefix");
  const std::string pattern = likePrefix(prefix);
  std::lock_guard lock(mu_);
  std::vector<storedFile> rows;
  {
    auto st = ZAR_TRY(db_.Prepare("SELECT path, edge, file FROM thumbs WHERE path = ? OR path LIKE ? ESCAPE '\\'"));
    ZAR_CHECK(st.BindAll(prefix, pattern));
    rows = ZAR_TRY(scanStoredFilesLocked(st));
  }
  if (rows.empty()) return {};
  for (const storedFile& r : rows) removeEntryFiles(r.path, r.edge, r.file);
  return db_.Run("DELETE FROM thumbs WHERE path = ? OR path LIKE ? ESCAPE '\\'", prefix, pattern);
}

void Store::removeEntryFiles(std::string_view path, int64_t edge, std::string_view file) {
  if (!file.empty()) removeFile(file);
  for (std::string_view t : {kJPEG, kPNG}) {
    removeFile(cacheName(path, edge, t));
    removeFile(legacyCacheName(path, edge, t));
  }
}

void Store::removeFile(std::string_view name) {
  if (name.empty()) return;
  (void)::unlink(base::Join(cache_, name).c_str());
  const std::string dir = base::Dir(name);
  if (dir != "." && base::Base(dir) != ".." && !base::IsAbs(dir)) {
    // Succeeds only once the fan-out folder is empty.
    (void)::rmdir(base::Join(cache_, dir).c_str());
  }
}

void Store::migrateLegacyFiles(std::stop_token stop) {
  std::vector<storedFile> rows;
  {
    std::lock_guard lock(mu_);
    auto st = db_.Prepare("SELECT path, edge, file FROM thumbs WHERE file <> ''");
    if (!st) return;
    for (;;) {
      if (stop.stop_requested()) {
        st->Reset();
        return;
      }
      auto row = st->Step();
      if (!row) {
        st->Reset();
        return;
      }
      if (!*row) break;
      std::string file = st->Text(2);
      if (!hasFolder(file)) rows.push_back({st->Text(0), st->Int64(1), std::move(file)});
    }
    st->Reset();
  }
  for (const storedFile& r : rows) {
    if (stop.stop_requested()) return;
    const std::string fresh = cacheName(r.path, r.edge, typeOfName(r.file));
    const std::string to = base::Join(cache_, fresh);
    const std::string from = base::Join(cache_, r.file);
    struct stat sb;
    if (::stat(to.c_str(), &sb) == 0) {
      (void)::unlink(from.c_str());
    } else if (errno == ENOENT) {
      const std::string dir = base::Dir(to);
      if (!base::MkdirAll(dir, 0755)) continue;
      if (::rename(from.c_str(), to.c_str()) != 0) {
        (void)::rmdir(dir.c_str());
        continue;
      }
    } else {
      continue;
    }
    std::lock_guard lock(mu_);
    (void)db_.Run("UPDATE thumbs SET file = ? WHERE path = ? AND edge = ? AND file = ?", fresh, r.path, r.edge,
                  r.file);
  }
}

}  // namespace zar::thumbs
