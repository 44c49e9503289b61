#include "hub/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "hub/rebase.h"
#include "hub/write_lease.h"

namespace zar::hub {

namespace sql = base::sqlite;

namespace {

constexpr std::string_view kProbeName = ".zar-hub-write-probe";

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Status writeProbe(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  Status st;
  if (::write(fd, "ok", 2) != 2) st = Fail(base::OsErr("write", path, errno));
  if (::close(fd) != 0 && st) st = Fail(base::OsErr("close", path, errno));
  return st;
}

}  // namespace

Status PrepareDataDir(std::string_view data_dir) {
  std::string dir(base::TrimUnicodeSpace(data_dir));
  if (dir.empty()) return Fail("--data directory is required; run: zar hub serve --data DIR");
  // Any other failure to look at the path is left to the creation below to report.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Fail(Errorf("--data %s is not a directory; pick an empty directory path", dir));
  }
  if (auto made = base::MkdirAll(dir, 0755); !made) {
    return Fail(Errorf("cannot create data directory %s: %w", dir, made.error()));
  }
  const std::string blobs = dir + "/blobs";
  if (::mkdir(blobs.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Errorf("cannot create blobs directory under %s: %w", dir, base::OsErr("mkdir", blobs, errno)));
  }
  const std::string probe = dir + "/" + std::string(kProbeName);
  if (auto wrote = writeProbe(probe); !wrote) {
    return Fail(Errorf("data directory %s is not writable: %w", dir, wrote.error()));
  }
  ::unlink(probe.c_str());
  return {};
}

Result<std::shared_ptr<Store>> OpenStore(std::string_view data_dir) {
  ZAR_CHECK(PrepareDataDir(data_dir));
  return openStoreDB(base::TrimUnicodeSpace(data_dir));
}

Result<std::shared_ptr<Store>> openStoreDB(std::string_view dir) {
  const std::string path = std::string(dir) + "/hub.sqlite";
  sql::PoolOptions opts;
  opts.open.foreign_keys = true;
  // Writers queue behind each other for at most this long before failing busy; the
  // hub answers a request rather than hanging it.
  opts.open.busy_timeout_ms = 5000;
  opts.open.wal = true;
  // Every request handler reads beside the one writer; readers open as they are needed.
  opts.readers = 16;
  opts.lazy_readers = true;
  auto initFailed = [&](const Error& err) {
    return Fail(
        Errorf("cannot initialize database %s: %w; use a fresh --data directory or remove hub.sqlite if it is corrupt",
               path, err));
  };
  auto pool = sql::Pool::Open(path, opts);
  // Opening already reads the file (to switch on its log), so a damaged one fails here;
  // its operator needs the advice of a failed initialisation, not a bare open error.
  if (!pool && sql::IsDamaged(pool.error())) return initFailed(pool.error());
  if (!pool) return Fail(Errorf("cannot open database %s: %w", path, pool.error()));
  {
    // A commit that stores a room's whole manifest writes some hundred pages in a large
    // room and frees the chain it replaces: with the writer's cache holding both, freeing
    // reads nothing from the file. Checkpoints come after 8,192 pages of log rather than
    // 1,000, so the versions of a manifest that followed each other since the last one
    // are copied back once, as the newest, not one by one.
    auto writer = (*pool)->Write();
    if (!writer) return Fail(Errorf("cannot open database %s: %w", path, writer.error()));
    if (auto st = (*writer)->Exec("PRAGMA cache_size = -65536; PRAGMA wal_autocheckpoint = 8192"); !st) {
      return Fail(Errorf("cannot open database %s: %w", path, st.error()));
    }
  }
  std::shared_ptr<Store> store(new Store(std::string(dir), *pool));
  if (auto st = store->migrate(); !st) {
    (void)store->Close();
    return initFailed(st.error());
  }
  return store;
}

Store::Store(std::string data, std::shared_ptr<sql::Pool> db)
    : data_(std::move(data)), db_(std::move(db)), now_(systemNow) {}

Store::~Store() { (void)Close(); }

Result<WriteLease> Store::writeLease() {
  std::unique_lock turn(write_turn_);
  auto lease = ZAR_TRY(db_->Write());
  return WriteLease{std::move(turn), std::move(lease)};
}

struct Store::PendingWrite {
  const std::function<Status(sql::Conn&)>* write;
  std::optional<Status> result;
  // Whether the batch's commit left frames in the log still to be brought onto the disk.
  bool unsynced = false;
};

struct Store::PendingCommit::State {
  Store* store = nullptr;
  PendingWrite item;
  PipelinedCommit<PendingWrite>::Ticket ticket;
};

Store::PendingCommit::~PendingCommit() { (void)Wait(); }

Status Store::PendingCommit::Wait() {
  if (!state_) return {};
  state_->store->small_commits_.Await(state_->ticket);
  Status st = std::move(*state_->item.result);
  state_.reset();
  return st;
}

Status Store::writeGrouped(const std::function<Status(sql::Conn&)>& write) {
  PendingCommit commit;
  ZAR_CHECK(writeGroupedUnflushed(write, commit));
  return commit.Wait();
}

Status Store::writeGroupedUnflushed(const std::function<Status(sql::Conn&)>& write, PendingCommit& commit) {
  (void)commit.Wait();
  auto state = std::make_shared<PendingCommit::State>();
  state->store = this;
  state->item.write = &write;
  state->ticket = small_commits_.Write(state->item);
  state->item.write = nullptr;
  Status written = *state->item.result;
  commit.state_ = std::move(state);
  return written;
}

void Store::writeGroupedBatch(std::span<PendingWrite*> batch) {
  auto failAll = [&](const Error& err) {
    for (PendingWrite* p : batch) p->result = Fail(err);
  };
  auto conn = writeLease();
  if (!conn) return failAll(conn.error());
  // The commit returns once its frames are in the log, and the batch is flushed after
  // the lease is let go, while the next batch is written; no caller returns before that
  // flush. Put back before the lease goes to other writers.
  sql::LoweredSync unsynced(**conn);
  if (auto low = unsynced.Lower("NORMAL"); !low) return failAll(low.error());
  {
    auto tx = sql::Tx::Begin(**conn);
    if (!tx) return failAll(tx.error());
    for (PendingWrite* p : batch) {
      if (auto st = (*conn)->Exec("SAVEPOINT grouped"); !st) return failAll(st.error());
      p->result = (*p->write)(**conn);
      const char* end = *p->result ? "RELEASE grouped" : "ROLLBACK TO grouped; RELEASE grouped";
      if (auto st = (*conn)->Exec(end); !st) return failAll(st.error());
    }
    if (auto st = tx->Commit(); !st) return failAll(st.error());
  }
  for (PendingWrite* p : batch) p->unsynced = true;
}

void Store::flushGroupedBatch(std::span<PendingWrite*> batch) {
  if (std::none_of(batch.begin(), batch.end(), [](const PendingWrite* p) { return p->unsynced; })) return;
  const Status st = flushLog();
  if (st) return;
  for (PendingWrite* p : batch) {
    if (p->unsynced) p->result = Fail(st.error());
  }
}

Status Store::flushLog() {
  if (flush_log_for_test_) return flush_log_for_test_();
  // The log is only ever replaced once a closing connection has copied it into the
  // database file and synced that, so the file at its path now holds every frame still
  // to be flushed.
  const std::string wal = data_ + "/hub.sqlite-wal";
  const int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::OsErr("open", wal, errno));
  Status st;
  struct stat info {};
  if (::fdatasync(fd) != 0) {
    st = Fail(base::OsErr("sync", wal, errno));
  } else if (::fstat(fd, &info) != 0) {
    st = Fail(base::OsErr("stat", wal, errno));
  } else if (info.st_ino != synced_log_inode_) {
    // A log SQLite made and never synced itself has a name its folder may not hold on
    // the disk yet.
    const int dir = ::open(data_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      st = Fail(base::OsErr("open", data_, errno));
    } else {
      if (::fsync(dir) != 0) st = Fail(base::OsErr("sync", data_, errno));
      ::close(dir);
    }
    if (st) synced_log_inode_ = info.st_ino;
  }
  ::close(fd);
  return st;
}

Status Store::Close() {
  if (db_) db_->Close();
  return {};
}

int64_t Store::getConfigInt(std::string_view key, int64_t def) {
  auto conn = db_->Read();
  if (!conn) return def;
  auto st = (*conn)->Prepare("SELECT value FROM hub_config WHERE key = ?");
  if (!st || !st->Bind(1, key)) return def;
  auto row = st->Step();
  if (!row || !*row) return def;
  return base::ParseInt64(base::TrimUnicodeSpace(st->TextView(0))).value_or(def);
}

Status Store::setConfigInt(std::string_view key, int64_t n) {
  auto conn = ZAR_TRY(writeLease());
  return conn->Run(
      "INSERT INTO hub_config(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
      std::to_string(n));
}

int64_t Store::QuotaBytes() { return getConfigInt("quota_bytes", 0); }
int64_t Store::RetentionDays() { return getConfigInt("retention_days", 30); }
int64_t Store::RetentionRevisions() { return getConfigInt("retention_revisions", 1000); }

Status Store::SetQuotaBytes(int64_t n) {
  if (n < 0) return Fail("hub: quota bytes must be >= 0");
  return setConfigInt("quota_bytes", n);
}

Result<std::vector<std::string>> Store::RoomCreators() {
  // A failed read must not open room creation to everyone, so it is an error here
  // rather than the default.
  auto conn = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(conn->Prepare("SELECT value FROM hub_config WHERE key = 'room_creators'"));
  std::vector<std::string> keys;
  if (!ZAR_TRY(st.Step())) return keys;
  std::string text = st.Text(0);
  for (char& ch : text) {
    if (ch == ',' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') ch = ' ';
  }
  for (const std::string& key : base::Split(text, " ")) {
    if (!key.empty()) keys.push_back(key);
  }
  return keys;
}

Result<int64_t> Store::RoomCount(const base::Context& ctx) {
  ZAR_CHECK(ctx.Err());
  auto conn = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(conn->Prepare("SELECT COUNT(*) FROM rooms"));
  if (!ZAR_TRY(st.Step())) return 0;
  return st.Int64(0);
}

std::string Store::blobPath(std::string_view hash) const {
  std::string h = normalizeHash(hash);
  if (h.size() < 3) return data_ + "/blobs/" + h;
  return data_ + "/blobs/" + h.substr(0, 2) + "/" + h;
}

Status Store::requireRoomOpen(const base::Context& ctx, std::string_view room_id) {
  ZAR_CHECK(ctx.Err());
  auto conn = ZAR_TRY(db_->Read());
  auto st = ZAR_TRY(conn->Prepare("SELECT closed_at FROM rooms WHERE id = ?"));
  ZAR_CHECK(st.Bind(1, room_id));
  if (!ZAR_TRY(st.Step())) return Fail(ErrNoRows);
  if (!st.IsNull(0)) return Fail(ErrRoomClosed);
  return {};
}

}  // namespace zar::hub
