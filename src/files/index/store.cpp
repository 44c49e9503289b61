// Opening and closing the index store, the one write path, and the record row
// conversions shared by every read and write.
#include "files/index/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fts5tokens.h"
#include "base/oserror.h"
#include "files/index/folderstats.h"
#include "files/index/indexstamp.h"
#include "base/pathutil.h"
#include "files/index/store_internal.h"
#include "files/index/readmemo.h"

namespace zar::files {

using base::sqlite::Pool;
using base::sqlite::Tx;

std::string recordSelect() { return "SELECT " + std::string(kRecordColumns) + " "; }

std::string recordColumnsAs(std::string_view alias) {
  std::string out;
  std::string_view cols = kRecordColumns;
  while (!cols.empty()) {
    size_t comma = cols.find(',');
    std::string_view col = cols.substr(0, comma);
    while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out.append(alias).append(".").append(col);
    if (comma == std::string_view::npos) break;
    cols.remove_prefix(comma + 1);
  }
  return out;
}

std::string likeEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string belowPattern(std::string_view prefix) { return likeEscape(prefix) + "/%"; }

TreeKeys treeKeys(std::string_view volume, std::string_view prefix) {
  std::string self(prefix);
  return TreeKeys{std::string(volumeOrHome(volume)), self, self + "0", self + "/"};
}

std::string uriPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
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

std::string stamp(const base::Time& t) { return base::FormatRfc3339Nano(t); }

std::optional<std::string> stampOrNil(const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return std::nullopt;
  return stamp(*t);
}

std::optional<base::Time> optionalStamp(std::string_view text, bool not_null) {
  if (!not_null || text.empty()) return std::nullopt;
  auto t = base::ParseRfc3339(text);
  if (!t) return std::nullopt;
  return *t;
}

Result<Record> scanRecord(const Stmt& st, int c) {
  Record r;
  r.Volume = st.Text(c + 0);
  r.Path = st.Text(c + 1);
  r.Name = st.Text(c + 2);
  r.Extension = st.Text(c + 3);
  r.Size = st.Int64(c + 4);
  std::string modified = st.Text(c + 5);
  auto mod = base::ParseRfc3339(modified);
  // Only this store writes the column, always as a valid stamp.
  if (!mod) return Fail(st.Damaged(Sprintf("index is damaged: a row's modified time %q does not parse", modified)));
  r.Modified = *mod;
  r.Created = optionalStamp(st.TextView(c + 6), !st.IsNull(c + 6));
  r.Permissions = st.Text(c + 7);
  r.Kind = st.Text(c + 8);
  r.Mime = st.Text(c + 9);
  r.Lines = static_cast<uint64_t>(st.Int64(c + 10));
  r.Symlink = st.Int64(c + 11) != 0;
  r.Width = st.Int64(c + 12);
  r.Height = st.Int64(c + 13);
  r.Duration = st.Double(c + 14);
  r.Camera = st.Text(c + 15);
  r.Taken = optionalStamp(st.TextView(c + 16), !st.IsNull(c + 16));
  r.GPS = st.Text(c + 17);
  r.FontFamily = st.Text(c + 18);
  r.FontStyle = st.Text(c + 19);
  r.Hash = st.Text(c + 20);
  r.HeavyDone = st.Int64(c + 21) != 0;
  std::string first_seen = st.Text(c + 22);
  auto fs = base::ParseRfc3339(first_seen);
  // Written by this store alone, like the modified time.
  if (!fs) {
    return Fail(st.Damaged(Sprintf("index is damaged: a row's first-seen time %q does not parse", first_seen)));
  }
  r.FirstSeen = *fs;
  return r;
}

Status bindRecordArgs(Stmt& st, const Record& r, int i) {
  ZAR_CHECK(st.Bind(i + 0, volumeOrHome(r.Volume)));
  ZAR_CHECK(st.Bind(i + 1, r.Path));
  ZAR_CHECK(st.Bind(i + 2, r.Name));
  ZAR_CHECK(st.Bind(i + 3, r.Extension));
  ZAR_CHECK(st.Bind(i + 4, r.Size));
  ZAR_CHECK(st.Bind(i + 5, stamp(r.Modified)));
  ZAR_CHECK(st.Bind(i + 6, stampOrNil(r.Created)));
  ZAR_CHECK(st.Bind(i + 7, r.Permissions));
  ZAR_CHECK(st.Bind(i + 8, r.Kind));
  ZAR_CHECK(st.Bind(i + 9, r.Mime));
  ZAR_CHECK(st.Bind(i + 10, static_cast<int64_t>(r.Lines)));
  ZAR_CHECK(st.Bind(i + 11, r.Symlink));
  ZAR_CHECK(st.Bind(i + 12, r.Width));
  ZAR_CHECK(st.Bind(i + 13, r.Height));
  ZAR_CHECK(st.Bind(i + 14, r.Duration));
  ZAR_CHECK(st.Bind(i + 15, r.Camera));
  ZAR_CHECK(st.Bind(i + 16, stampOrNil(r.Taken)));
  ZAR_CHECK(st.Bind(i + 17, r.GPS));
  ZAR_CHECK(st.Bind(i + 18, r.FontFamily));
  ZAR_CHECK(st.Bind(i + 19, r.FontStyle));
  ZAR_CHECK(st.Bind(i + 20, r.Hash));
  ZAR_CHECK(st.Bind(i + 21, r.HeavyDone));
  return st.Bind(i + 22, stamp(r.FirstSeen));
}

namespace {

// What a damaged-file error of an index adds to the file's name. An index holds only
// what a scan finds, so removing the file with its log and scanning again rebuilds it;
// the other databases beside it (trash, tags, covers) are not derived data, so only
// this file is named.
std::string damagedAdvice(std::string_view path) {
  std::string name = base::Base(std::string(path));
  // A volume shard is index.sqlite in the folder of its key; the shared index is
  // rebuilt by the home scan.
  std::string rescan = name == "index.sqlite" ? "scan its volume again" : "run zar scan";
  return "a scan rebuilds this file index: remove it together with " + name + "-wal and " + name +
         "-shm beside it, then " + rescan;
}

// Searches read full-text doclists, large bodies and many scattered rows; through the
// page cache every page costs a read call and a copy, mapped it costs neither once a
// long-lived process has mapped it. SQLite keeps mapped reads within the file's
// current size, so its own writers and checkpoints are safe; only a file cut short
// from outside SQLite could fault.
constexpr int64_t kReaderMmapBytes = int64_t{4} << 30;
// A request holds its reader for the whole of its reads, so the readers bound how many
// requests read the index at once: one per processor lets concurrent searches use the
// machine, and readers open only when that many are wanted at once.
int readerCount() {
  constexpr unsigned kMinReaders = 4;
  constexpr unsigned kMaxReaders = 64;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), kMinReaders, kMaxReaders));
}
// A scan's writer moves the text of every file through the full-text content rows,
// the log and the checkpoint a page at a time, and each page costs a log frame, a write
// call and (for long text) a link of an overflow chain: writing a tree's full text took
// about 15% less time at 16 KiB pages than at SQLite's 4 KiB. Only new files get them;
// SQLite reads any page size, so an index made before keeps its own.
constexpr int kPageSize = 16384;

// A process whose reads touch most pages once pays a page fault for every page it maps
// or allocates afresh and never reuses it: mapped, each index page a search touches is
// one, and a page cache large enough to keep them is as many again. Read through a
// small page cache, the same pages cost a read call each into 16 buffers (at this
// index's page size) used over and over: a search's page faults fell by a third
// (1,040 to 690 for a word in 300 files), most of such a process's time where faults
// are dear. Pages read again and again are better mapped: a table scanned many times
// over is read afresh each time through so small a cache.
constexpr std::string_view kPagesOnceSetup = "PRAGMA mmap_size=0; PRAGMA cache_size=-256";

// Readers open only when a read needs it: a command that searches once uses one
// reader, and each reader parses the whole schema on its first statement.
base::sqlite::PoolOptions readerOptions(std::string_view path, PageReads reads) {
  base::sqlite::PoolOptions opts;
  opts.readers = readerCount();
  opts.lazy_readers = true;
  opts.reader_setup = reads == PageReads::Once ? std::string(kPagesOnceSetup)
                                                : "PRAGMA mmap_size=" + std::to_string(kReaderMmapBytes);
  opts.open.damaged_advice = damagedAdvice(path);
  return opts;
}

}  // namespace

// Reading a whole index takes longer than a rescan's walk of an unchanged tree, so a
// writer that can go on reading meanwhile reads it on a connection of its own; what
// the writer may not do before the verdict is write.
class FileCheck {
 public:
  static Result<std::shared_ptr<FileCheck>> Start(const std::string& uri, const std::string& advice) {
    base::sqlite::OpenOptions o;
    o.mode = base::sqlite::OpenMode::ReadOnly;
    o.wal = false;
    o.damaged_advice = advice;
    auto conn = ZAR_TRY(base::sqlite::Conn::Open(uri, o));
    std::shared_ptr<FileCheck> c(new FileCheck(std::move(conn)));
    try {
      c->thread_ = std::jthread([raw = c.get()] { raw->run(); });
    } catch (const std::system_error&) {
      c->run();  // no thread to be had: the check comes first, as it did before
    }
    return c;
  }
  ~FileCheck() { Stop(); }

  Status Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return verdict_.has_value(); });
    return *verdict_;
  }
  // The damaged verdict if it has come, without waiting for one still to come.
  std::optional<Error> Failed() {
    std::lock_guard lk(mu_);
    if (verdict_ && !*verdict_) return verdict_->error();
    return std::nullopt;
  }
  // A store closed before the verdict does not wait for it: the check is cut short, and
  // its verdict, no longer sound, lets no commit through.
  void Stop() {
    if (!thread_.joinable()) return;
    {
      // The check closes its connection as it gives its verdict, under the same lock.
      std::lock_guard lk(mu_);
      if (!verdict_) sqlite3_interrupt(conn_.Handle());
    }
    thread_.join();
  }
  // Whether the check ran to the end and found the file sound (once stopped).
  bool Sound() {
    std::lock_guard lk(mu_);
    return verdict_ && verdict_->has_value();
  }

 private:
  explicit FileCheck(base::sqlite::Conn conn) : conn_(std::move(conn)) {}
  void run() {
    Status v = conn_.QuickCheck("index");
    {
      std::lock_guard lk(mu_);
      verdict_ = std::move(v);
      (void)conn_.Close();
    }
    cv_.notify_all();
  }

  base::sqlite::Conn conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> verdict_;
  std::jthread thread_;
};

Result<std::shared_ptr<Store>> Store::Open(std::string_view path, IndexCheck check) {
  std::filesystem::path p{std::string(path)};
  if (p.has_parent_path()) {
    std::error_code ec;
    bool made = std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return Fail(base::OsErr("mkdir", p.parent_path().string(), ec.value()));
    // Only a folder made here: the modes of an existing one are its owner's choice (a
    // read-only index folder stays read-only).
    if (made) std::filesystem::permissions(p.parent_path(), std::filesystem::perms(0755), ec);
  }
  // The state the stamp is compared with is taken before any connection opens, and the
  // stamp goes before anything can write, so that no stamp outlives a change it does
  // not describe.
  const std::string file(path);
  const std::optional<IndexMarks> marks = MarksOf(file);
  const std::optional<IndexMarks> stamped = ReadStamp(file);
  const bool vouched = marks && marks->index.present && stamped && *stamped == *marks;
  if (stamped) RemoveStamp(file);
  auto watch = std::make_shared<ChangeWatch>(file, marks);
  base::sqlite::PoolOptions opts = readerOptions(path, PageReads::Mapped);
  opts.open.page_size = kPageSize;
  opts.open.wal_limit_bytes = kIndexWalLimitBytes;
  opts.open.after_commit = [watch] { watch->After(); };
  auto pool = ZAR_TRY(Pool::Open("file:" + uriPath(path), opts));
  watch->Opened();
  std::shared_ptr<FileCheck> checking;
  auto fail = [&](const Error& e) -> Result<std::shared_ptr<Store>> {
    // A step that met the damage before the check did fails as the check says.
    Error err = e;
    if (checking) {
      if (Status v = checking->Wait(); !v) err = v.error();
    }
    pool->Close();
    return Fail(err);
  };
  bool fresh = false;
  {
    auto w = pool->Write();
    if (!w) return fail(w.error());
    // Every row write of a batch opens a statement savepoint whose journal copies each
    // page it changes; once that journal outgrows 64 KiB SQLite moves it to a temporary
    // file for the rest of the transaction, which turned each row into a dozen page
    // writes. Kept in memory it costs a copy per page and leaves the database unchanged.
    // A writer that went on over a damaged file would answer from it and write beside
    // the damage, and a scan would report success over an index it cannot have rebuilt.
    // Reading the file once costs little beside any write's own work; readers are not
    // checked, their first statement that meets the damage reports it.
    if (vouched) {
      // Nothing but this store wrote the file since a sound verdict covered it.
    } else if (check == IndexCheck::BeforeOpen) {
      if (auto st = (*w)->QuickCheck("index"); !st) return fail(st.error());
    } else {
      auto started = FileCheck::Start("file:" + uriPath(path), damagedAdvice(path));
      if (!started) return fail(started.error());
      checking = std::move(*started);
      // A commit before a sound verdict is turned into a rollback.
      watch->gate = [c = checking.get()] { return c->Wait().has_value(); };
    }
    sqlite3_commit_hook((*w)->Handle(), &ChangeWatch::OnCommit, watch.get());
    // Before any statement opens a full-text table on the writer, so that its tables
    // take the tokens that the scan's workers made for them.
    for (const char* tokenizer : {"unicode61", "trigram"}) {
      if (auto st = base::sqlite::PreferPreparedTokens(**w, tokenizer); !st) return fail(st.error());
    }
    if (auto st = (*w)->Exec("PRAGMA temp_store=MEMORY"); !st) return fail(st.error());
    // Everything in a file index is derived from the volumes and rebuilt by a scan, so
    // a commit need not reach the disk before it returns: under WAL a crash loses at
    // most the last commits, never the file's consistency.
    if (auto st = (*w)->Exec("PRAGMA synchronous=NORMAL"); !st) return fail(st.error());
    // A batch touches leaf pages all over the secondary indexes; SQLite's 2 MiB default
    // cache evicted most of them before the next batch needed them again. Only the
    // writer gets the larger cache.
    if (auto st = (*w)->Exec("PRAGMA cache_size=-65536"); !st) return fail(st.error());
    // On a new file each statement of the schema and each migration step would be a
    // commit of its own, some sixty in all: the whole schema is made in one. A crash
    // meanwhile leaves an empty file, made again on the next open.
    auto has = base::sqlite::HasSchema(**w);
    if (!has) return fail(has.error());
    fresh = !*has;
    if (fresh) {
      Status st = [&]() -> Status {
        auto tx = ZAR_TRY(base::sqlite::Tx::Begin(**w));
        ZAR_CHECK(createSchema(**w));
        ZAR_CHECK(migrateStore(*pool, &**w));
        ZAR_CHECK(createFeedSchema(**w));
        return tx.Commit();
      }();
      if (!st) return fail(st.error());
    } else if (auto st = createSchema(**w); !st) {
      return fail(st.error());
    }
  }
  if (!fresh) {
    if (auto st = migrateStore(*pool); !st) return fail(st.error());
    auto w = pool->Write();
    if (!w) return fail(w.error());
    if (auto st = createFeedSchema(**w); !st) return fail(st.error());
  }
  std::shared_ptr<Store> s(new Store());
  s->path_ = std::string(path);
  s->pool_ = std::move(pool);
  s->check_ = std::move(checking);
  s->watch_ = std::move(watch);
  s->vouched_ = vouched;
  return s;
}

Status Store::Checked() const {
  if (!check_) return {};
  return check_->Wait();
}

Result<std::shared_ptr<Store>> Store::OpenReadOnly(std::string_view path, PageReads reads) {
  base::sqlite::PoolOptions opts = readerOptions(path, reads);
  opts.open.mode = base::sqlite::OpenMode::ReadOnly;
  auto pool = ZAR_TRY(Pool::Open("file:" + uriPath(path), opts));
  bool folder_stats = false;
  Result<bool> outdated = [&]() -> Result<bool> {
    auto r = ZAR_TRY(pool->Read());
    folder_stats = ZAR_TRY(folderStatsPresent(*r));
    return schemaOutdated(*r, folder_stats);
  }();
  if (!outdated) {
    pool->Close();
    return Fail(outdated.error());
  }
  std::shared_ptr<Store> s(new Store());
  s->path_ = std::string(path);
  s->read_only_ = true;
  s->outdated_ = *outdated;
  s->folder_stats_ = folder_stats;
  s->pool_ = std::move(pool);
  return s;
}

Store::Store() : read_memo_(std::make_shared<ReadMemo>()) {}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  if (closed_.exchange(true)) return {};
  {
    std::lock_guard lk(copier_mu_);
    if (copier_) (void)copier_->Close();
    copier_.reset();
  }
  if (check_) check_->Stop();
  // What the last connection copies back and removes is the store's own change.
  if (watch_) watch_->Before();
  if (pool_) pool_->Close();
  if (watch_) watch_->Closed(vouched_ || !check_ || check_->Sound());
  return {};
}

Status Store::CheckpointLog() {
  if (read_only_) return Fail("index opened read-only");
  std::lock_guard lk(copier_mu_);
  if (closed_) return Fail("index store closed");
  // Readers open the file read-only, which cannot copy; the writer could, but would
  // hold every write back while it does.
  if (!copier_) {
    base::sqlite::OpenOptions o;
    o.mode = base::sqlite::OpenMode::ReadWrite;
    o.wal = false;  // the file is in WAL already; this connection only copies
    o.busy_timeout_ms = 0;
    o.damaged_advice = damagedAdvice(path_);
    copier_ = ZAR_TRY(base::sqlite::Conn::Open("file:" + uriPath(path_), o));
  }
  watch_->Before();
  Status copied = copier_->CheckpointLog();
  watch_->After();
  return copied;
}

Result<base::sqlite::Pool::Lease> Store::readConn() const {
  if (closed_.load()) return Fail(base::sqlite::ErrPoolClosed);
  if (check_) {
    if (auto damaged = check_->Failed()) return Fail(*damaged);
  }
  return pool_->Read();
}

Result<base::sqlite::Pool::Lease> Store::tryReadConn() const {
  if (closed_.load()) return Fail(base::sqlite::ErrPoolClosed);
  if (check_) {
    if (auto damaged = check_->Failed()) return Fail(*damaged);
  }
  return pool_->Read(std::chrono::milliseconds(0));
}

Result<base::sqlite::Pool::Lease> Store::writeLease() {
  if (closed_.load()) return Fail(base::sqlite::ErrPoolClosed);
  if (check_) ZAR_CHECK(check_->Wait());
  return pool_->Write();
}

Status Store::write(const std::function<Status(Conn&)>& fn) {
  auto lease = ZAR_TRY(writeLease());
  auto tx = ZAR_TRY(Tx::Begin(*lease));
  ZAR_CHECK(fn(*lease));
  ZAR_CHECK(compactSourceChanges(*lease));
  return tx.Commit();
}

Result<int64_t> CountFiles(const Store* store) {
  if (store == nullptr) return 0;
  return store->CountFiles();
}

Result<std::vector<ScanMetaRow>> AllScanMeta(const Store* store) {
  if (store == nullptr) return std::vector<ScanMetaRow>{};
  return store->AllScanMeta();
}

}  // namespace zar::files
