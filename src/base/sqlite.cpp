#include "base/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"

namespace zar::base::sqlite {

namespace {

// Our message when SQLite's own text would not describe the failure.
Error sqliteErr(int rc, std::string context, std::string detail) {
  return Error::Of(SqliteError{rc & 0xff, rc, std::move(context), std::move(detail)});
}

bool damagedCode(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

// Names the file in a damaged-file error, so that whoever reads the message knows which
// of a project's databases to deal with; in-memory databases have no file to name.
void noteDamage(SqliteError& e, sqlite3* db, const std::string* advice) {
  if (!damagedCode(e.code) || db == nullptr) return;
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || file[0] == '\0') return;
  e.file = file;
  if (advice != nullptr) e.advice = *advice;
}

// The failure of the last call on db; rc is what that call returned.
Error dbErr(sqlite3* db, int rc, std::string context, const std::string* advice = nullptr) {
  int ext = rc;
  std::string detail;
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) {
    ext = sqlite3_extended_errcode(db);
    detail = sqlite3_errmsg(db);
  } else {
    detail = sqlite3_errstr(rc);
  }
  SqliteError e{rc & 0xff, ext, std::move(context), std::move(detail)};
  noteDamage(e, db, advice);
  return Error::Of(std::move(e));
}

// A damage SQLite did not see itself, described as its own damage errors are.
Error damagedErr(sqlite3* db, std::string_view detail, const std::string* advice) {
  SqliteError e{SQLITE_CORRUPT, SQLITE_CORRUPT, "read", std::string(detail)};
  noteDamage(e, db, advice);
  return Error::Of(std::move(e));
}

// SQL in error contexts is cut so a long schema does not swamp the message.
std::string quoteSql(std::string_view sql) {
  constexpr size_t kMax = 120;
  sql = TrimSpace(sql);
  if (sql.size() <= kMax) return Quote(sql);
  return Quote(std::string(sql.substr(0, kMax)) + "...");
}

const SqliteError* payload(const Error& err) { return err.As<SqliteError>(); }

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

std::string SqliteError::Message() const {
  std::string m = "sqlite: " + context + ": " + detail;
  if (file.empty()) return m;
  m += " (damaged database file " + Quote(file);
  if (!advice.empty()) m += "; " + advice;
  return m + ")";
}

bool IsConstraint(const Error& err) {
  auto* p = payload(err);
  return p != nullptr && p->code == SQLITE_CONSTRAINT;
}

bool IsBusy(const Error& err) {
  auto* p = payload(err);
  return p != nullptr && (p->code == SQLITE_BUSY || p->code == SQLITE_LOCKED);
}

bool IsDamaged(const Error& err) {
  auto* p = payload(err);
  return p != nullptr && damagedCode(p->code);
}

bool IsUniqueViolation(const Error& err) {
  auto* p = payload(err);
  return p != nullptr &&
         (p->extended_code == SQLITE_CONSTRAINT_UNIQUE || p->extended_code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

std::string LikeEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Result<std::string> VectorExtensionPath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(OsErr("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  auto slash = buf.rfind('/');
  buf.resize(slash == std::string::npos ? 0 : slash);
  return buf + "/vec0.so";
}

// ---------------------------------------------------------------------------
// Statement cache

// One prepared statement owned by a connection's cache.
struct Stmt::Slot {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  // The owning connection's damaged_advice (the connection outlives its slots).
  const std::string* advice = nullptr;
};

namespace {

// Copies the log of a connection with a log bound back into its database file on a
// thread of its own, through a connection of its own. A copy syncs the log, then the
// database file, and those syncs took a fifth of a large scan while its writer waited
// for them after its commits. A copy never waits for a reader or the writer: it takes
// what no reader still needs, and whatever is committed meanwhile goes to the next.
class logCopier {
 public:
  explicit logCopier(std::string name)
      : thread_([this, n = std::move(name)](std::stop_token stop) { run(stop, n); }) {}
  logCopier(const logCopier&) = delete;
  logCopier& operator=(const logCopier&) = delete;
  // Joins the thread, after the copy it is making (its connection then closes).
  ~logCopier() {
    thread_.request_stop();
    thread_.join();
  }

  // Asks for a copy of everything committed so far. cut: a long commit is among it, so
  // once all of the log is copied and nobody reads it the file is cut to nothing.
  // Returns the ask's number, or 0 when this copier cannot copy.
  uint64_t Ask(bool cut) {
    std::lock_guard lk(mu_);
    if (broken_) return 0;
    cut_ = cut_ || cut;
    cv_.notify_all();
    return ++asked_;
  }
  // Waits until a copy begun after ask n has ended; false when the copier cannot copy.
  bool Wait(uint64_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ >= n || broken_; });
    return done_ >= n;
  }

 private:
  void run(std::stop_token stop, const std::string& name) {
    OpenOptions o;
    o.mode = OpenMode::ReadWrite;
    o.wal = false;  // the file is in WAL already; this connection only copies
    o.busy_timeout_ms = 0;
    auto conn = Conn::Open(name, o);
    // A connection opens the log with its first read; one that never read has none to copy.
    if (!conn || !conn->Exec("PRAGMA schema_version")) {
      std::lock_guard lk(mu_);
      broken_ = true;
      cv_.notify_all();
      return;
    }
    sqlite3* db = conn->Handle();
    std::unique_lock lk(mu_);
    while (cv_.wait(lk, stop, [&] { return asked_ > done_; })) {
      const uint64_t upto = asked_;
      const bool cut = std::exchange(cut_, false);
      lk.unlock();
      int log = 0, copied = 0;
      int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
      if (rc == SQLITE_OK && cut && log == copied) {
        // Without a busy handler this waits for nobody: a reader, or the writer's next
        // transaction, leaves the cut to the next long commit.
        (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      }
      lk.lock();
      done_ = upto;
      cv_.notify_all();
    }
    lk.unlock();
    (void)conn->Close();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t asked_ = 0;
  uint64_t done_ = 0;  // the last ask the last finished copy began after
  bool cut_ = false;
  bool broken_ = false;
  std::jthread thread_;  // last: it starts on the members above
};

// What the log bound's hook needs of its connection.
struct walBound {
  int busy_timeout_ms = 0;
  // The log length (in pages) past which a commit asks for a copy of the log; 0: none
  // of ours (SQLite's own autocheckpoint).
  int limit_pages = 0;
  // The log length past which a commit waits for that copy, so that the next
  // transaction starts the log over; also the length a log file that starts over is
  // cut back to.
  int cap_pages = 0;
  // The log length the last commit left, to tell what each commit added.
  int last_pages = 0;
  // The name the connection was opened with, for the copier's own connection.
  std::string name;
  // Started by the first commit that asks for a copy; closed before the connection.
  std::unique_ptr<logCopier> copier;
  std::function<void()> after_commit;  // OpenOptions::after_commit
};

}  // namespace

struct Conn::State {
  sqlite3* db = nullptr;
  std::string advice;  // OpenOptions::damaged_advice
  walBound wal;        // used by the hook of its own connection only
  // The shared log index's first page as SQLite itself maps it, for ReadCommitMark;
  // mapped for as long as this connection stays open in WAL mode.
  const volatile unsigned char* wal_index = nullptr;
  bool wal_index_looked = false;
  // Several slots per text only when the same SQL is open more than once at a
  // time (a nested loop over one query); normally one.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Stmt::Slot>>, StringHash, std::equal_to<>> cache;

  ~State() { closeDb(); }
  // Finalises every text none of whose statements is borrowed; borrowed slots keep
  // their address, since a Stmt points at its slot.
  void evictIdle() {
    for (auto it = cache.begin(); it != cache.end();) {
      auto& slots = it->second;
      bool busy = std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s->in_use; });
      if (busy) {
        ++it;
        continue;
      }
      for (auto& s : slots) sqlite3_finalize(s->stmt);
      it = cache.erase(it);
    }
  }
  int closeDb() {
    // First, so that the writer is the last connection to close, which copies the rest
    // of the log and removes it.
    wal.copier.reset();
    for (auto& [sql, slots] : cache) {
      for (auto& s : slots) sqlite3_finalize(s->stmt);
    }
    cache.clear();
    int rc = SQLITE_OK;
    if (db != nullptr) rc = sqlite3_close(db);
    db = nullptr;
    return rc;
  }
};

Stmt::Stmt(Stmt&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    slot_ = o.slot_;
    o.slot_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (slot_ == nullptr) return;
  Reset();
  slot_->in_use = false;
  slot_ = nullptr;
}

sqlite3_stmt* Stmt::Handle() const { return slot_ ? slot_->stmt : nullptr; }

Error Stmt::Damaged(std::string_view detail) const {
  if (!slot_) return damagedErr(nullptr, detail, nullptr);
  return damagedErr(sqlite3_db_handle(slot_->stmt), detail, slot_->advice);
}


namespace {
Status bindResult(sqlite3_stmt* st, int rc, int index) {
  if (rc == SQLITE_OK) return {};
  return Fail(dbErr(sqlite3_db_handle(st), rc, Sprintf("bind %d", index)));
}
Error noStmt() { return sqliteErr(SQLITE_MISUSE, "stmt", "empty statement handle"); }
}  // namespace

Status Stmt::BindNull(int index) {
  if (!slot_) return Fail(noStmt());
  return bindResult(slot_->stmt, sqlite3_bind_null(slot_->stmt, index), index);
}

Status Stmt::bindInt64(int index, int64_t v) {
  if (!slot_) return Fail(noStmt());
  return bindResult(slot_->stmt, sqlite3_bind_int64(slot_->stmt, index, v), index);
}

Status Stmt::Bind(int index, double v) {
  if (!slot_) return Fail(noStmt());
  return bindResult(slot_->stmt, sqlite3_bind_double(slot_->stmt, index, v), index);
}

Status Stmt::Bind(int index, std::string_view v) {
  if (!slot_) return Fail(noStmt());
  // A null data pointer would bind NULL; an empty text must stay a text.
  const char* data = v.data() ? v.data() : "";
  return bindResult(slot_->stmt,
                    sqlite3_bind_text64(slot_->stmt, index, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
                    index);
}

Status Stmt::BindStatic(int index, std::string_view v) {
  if (!slot_) return Fail(noStmt());
  const char* data = v.data() ? v.data() : "";
  return bindResult(slot_->stmt, sqlite3_bind_text64(slot_->stmt, index, data, v.size(), SQLITE_STATIC, SQLITE_UTF8),
                    index);
}

Status Stmt::Bind(int index, std::span<const std::byte> v) {
  if (!slot_) return Fail(noStmt());
  int rc = v.empty() ? sqlite3_bind_zeroblob(slot_->stmt, index, 0)
                     : sqlite3_bind_blob64(slot_->stmt, index, v.data(), v.size(), SQLITE_TRANSIENT);
  return bindResult(slot_->stmt, rc, index);
}

Status Stmt::BindStatic(int index, std::span<const std::byte> v) {
  if (!slot_) return Fail(noStmt());
  int rc = v.empty() ? sqlite3_bind_zeroblob(slot_->stmt, index, 0)
                     : sqlite3_bind_blob64(slot_->stmt, index, v.data(), v.size(), SQLITE_STATIC);
  return bindResult(slot_->stmt, rc, index);
}

Result<bool> Stmt::Step() {
  if (!slot_) return Fail(noStmt());
  int rc = sqlite3_step(slot_->stmt);
  if (rc == SQLITE_ROW) return true;
  // A finished or failed statement is rewound at once (bindings kept), so it can be
  // bound and run again without an explicit Reset and holds no read snapshot.
  if (rc == SQLITE_DONE) {
    sqlite3_reset(slot_->stmt);
    return false;
  }
  Error err = dbErr(sqlite3_db_handle(slot_->stmt), rc, "step", slot_->advice);
  sqlite3_reset(slot_->stmt);
  return Fail(std::move(err));
}

Status Stmt::Exec() {
  while (true) {
    bool row = ZAR_TRY(Step());
    if (!row) return {};
  }
}

void Stmt::Reset() {
  if (!slot_) return;
  // The error of a failed step is reported by Step; reset repeats it, so it is ignored here.
  sqlite3_reset(slot_->stmt);
  sqlite3_clear_bindings(slot_->stmt);
}

int Stmt::ColumnCount() const { return slot_ ? sqlite3_column_count(slot_->stmt) : 0; }

std::string_view Stmt::ColumnName(int col) const {
  const char* n = slot_ ? sqlite3_column_name(slot_->stmt, col) : nullptr;
  return n ? std::string_view(n) : std::string_view();
}

bool Stmt::IsNull(int col) const {
  return !slot_ || sqlite3_column_type(slot_->stmt, col) == SQLITE_NULL;
}

ColumnType Stmt::Type(int col) const {
  switch (slot_ ? sqlite3_column_type(slot_->stmt, col) : SQLITE_NULL) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

Result<zar::base::Time> Stmt::Time(int col) const { return ParseRfc3339(TextView(col)); }

int64_t Stmt::Int64(int col) const { return slot_ ? sqlite3_column_int64(slot_->stmt, col) : 0; }

double Stmt::Double(int col) const { return slot_ ? sqlite3_column_double(slot_->stmt, col) : 0; }

std::string_view Stmt::TextView(int col) const {
  if (!slot_) return {};
  // text before bytes: bytes then reports the length of the converted text.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(slot_->stmt, col));
  int n = sqlite3_column_bytes(slot_->stmt, col);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

std::string Stmt::Text(int col) const { return std::string(TextView(col)); }

std::span<const std::byte> Stmt::BlobView(int col) const {
  if (!slot_) return {};
  auto* p = static_cast<const std::byte*>(sqlite3_column_blob(slot_->stmt, col));
  int n = sqlite3_column_bytes(slot_->stmt, col);
  return p ? std::span<const std::byte>(p, static_cast<size_t>(n)) : std::span<const std::byte>();
}

std::vector<uint8_t> Stmt::Blob(int col) const {
  auto v = BlobView(col);
  auto* p = reinterpret_cast<const uint8_t*>(v.data());
  return std::vector<uint8_t>(p, p + v.size());
}

// ---------------------------------------------------------------------------
// Conn

Conn::Conn() = default;
Conn::Conn(std::unique_ptr<State> s) : state_(std::move(s)) {}
Conn::Conn(Conn&& o) noexcept = default;
Conn& Conn::operator=(Conn&& o) noexcept = default;
Conn::~Conn() = default;

namespace {

Status loadVectors(sqlite3* db, const OpenOptions& opts) {
  std::string path = opts.vector_extension;
  if (path.empty()) path = ZAR_TRY(VectorExtensionPath());
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) {
    return Fail(Errorf("%w: %s is missing (it is installed beside the executable)", ErrVectorModule, path));
  }
  // Loading is switched on for the C call only (not the SQL function) and off again
  // at once, so SQL text can never load code into the process.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  char* msg = nullptr;
  int rc = sqlite3_load_extension(db, path.c_str(), "sqlite3_vec_init", &msg);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc != SQLITE_OK) {
    std::string detail = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Fail(Errorf("%w: load %s: %s", ErrVectorModule, path, detail));
  }
  return {};
}

// A read-only connection to a WAL database reads through the -shm file, which it
// cannot create in a folder this process may not write (a project of another user, a
// read-only copy): then every read fails with SQLITE_READONLY_DIRECTORY, or
// SQLITE_CANTOPEN. When no log holds pages (it is missing or empty, as after the last
// writer closed cleanly), the database file alone is the whole content, and SQLite can
// read it as immutable, without the -shm file. A writer that starts in that folder
// while the connection reads is not seen. A log with pages cannot be replayed without
// the -shm file, so that failure stays.
bool walUnreadable(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || file[0] == '\0') return false;
  int rc = sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
  if ((rc & 0xff) != SQLITE_READONLY && (rc & 0xff) != SQLITE_CANTOPEN) return false;
  struct stat sb;
  std::string wal = std::string(file) + "-wal";
  return stat(wal.c_str(), &sb) != 0 || sb.st_size == 0;
}

// The same database as a URI with immutable=1.
std::string immutableURI(const std::string& path) {
  if (path.starts_with("file:")) return path + (path.find('?') == std::string::npos ? "?" : "&") + "immutable=1";
  std::string uri = "file:";
  for (char c : path) {
    switch (c) {
      case '%': uri += "%25"; break;
      case '?': uri += "%3f"; break;
      case '#': uri += "%23"; break;
      default: uri.push_back(c);
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

namespace {

// Runs after each commit of a connection with a log bound, the write lock released.
// Past the bound the commit asks the copier for a copy of the log and the writer goes on
// at once; a reader holding an older snapshot keeps the frames it needs. Once every
// frame is back in the database the next transaction writes the log from its start
// again, over the blocks the file already has. While commits keep coming the copy never
// catches up with them, so a commit that leaves the log at the cap waits for a copy of
// everything (which waits for nobody), and the transaction after it starts the log
// over; a longer file is cut back to the cap at that commit (journal_size_limit).
// Cutting the file to nothing at each copy instead made the following commits grow it
// again block by block: during a scan, a tenth of its time went to truncating and
// re-extending the log. A single commit far past the bound is different: no later
// commit need come to cut its log back (a server left idle after indexing a large copy
// kept a log longer than its index), so once every frame is back and no reader is in
// the log it is cut at once. Without a copier (its connection would not open) the
// writer copies itself, as for an attached database.
int boundLog(walBound* bound, sqlite3* db, const char* name, int pages) {
  const bool main = std::strcmp(name, "main") == 0;
  int64_t added = pages;
  if (main) {
    if (pages >= bound->last_pages) added = pages - bound->last_pages;  // else it started over
    bound->last_pages = pages;
  }
  if (pages < bound->limit_pages) return SQLITE_OK;
  const bool cut = added >= 2 * int64_t{bound->limit_pages};
  if (main) {
    if (!bound->copier) bound->copier = std::make_unique<logCopier>(bound->name);
    if (uint64_t n = bound->copier->Ask(cut); n != 0) {
      if (pages < bound->cap_pages || bound->copier->Wait(n)) return SQLITE_OK;
    }
  }
  sqlite3_busy_handler(db, nullptr, nullptr);
  int log = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  if (rc == SQLITE_OK && log == copied && int64_t{pages} >= 2 * int64_t{bound->limit_pages}) {
    // Without a busy handler this waits for nobody: a reader or writer that came in
    // meanwhile leaves the cut to the next long commit.
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  sqlite3_busy_timeout(db, bound->busy_timeout_ms);
  return SQLITE_OK;
}

// SQLite's own checkpoint interval, kept by a connection whose hook has no bound.
constexpr int kDefaultCheckpointPages = 1000;

int boundedWalHook(void* arg, sqlite3* db, const char* name, int pages) {
  auto* bound = static_cast<walBound*>(arg);
  int rc = SQLITE_OK;
  if (bound->limit_pages > 0) {
    rc = boundLog(bound, db, name, pages);
  } else if (pages >= kDefaultCheckpointPages) {
    // What SQLite's own hook does, which ours replaces.
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  if (bound->after_commit) bound->after_commit();
  return rc;
}

}  // namespace

Result<Conn> Conn::OpenWithSchema(const std::string& path, std::string_view schema) {
  ZAR_CHECK(MkdirAll(Dir(path), 0755));
  auto conn = ZAR_TRY(Open(path));
  if (auto st = conn.Exec(schema); !st) {
    (void)conn.Close();
    return Fail(st.error());
  }
  return conn;
}

Result<Conn> Conn::Open(std::string_view path, const OpenOptions& opts) {
  // Both switches only take before the library's first initialization, the first open.
  // SQLite's memory statistics put one process-wide mutex around every allocation, so
  // connections working at once on several threads queue on it; nothing here reads the
  // statistics. And each connection's page cache would lay out twenty pages up front
  // (writing into each, a page fault apiece), most of which a short read never fills:
  // without that a page is allocated when it is first read into.
  static const bool configured = [] {
    bool stats = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    bool bulk = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
    return stats && bulk;
  }();
  (void)configured;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  switch (opts.mode) {
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  std::string p(path);
  std::string ctx = "open " + Quote(p);
  auto open = [&](const std::string& name) -> Result<std::unique_ptr<State>> {
    auto state = std::make_unique<State>();
    state->advice = opts.damaged_advice;
    int rc = sqlite3_open_v2(name.c_str(), &state->db, flags, nullptr);
    if (rc != SQLITE_OK) {
      if (state->db == nullptr) return Fail(sqliteErr(rc, ctx, sqlite3_errstr(rc)));
      return Fail(dbErr(state->db, rc, ctx, &state->advice));  // state's destructor closes the handle
    }
    sqlite3_extended_result_codes(state->db, 1);
    sqlite3_busy_timeout(state->db, opts.busy_timeout_ms);
    state->wal.busy_timeout_ms = opts.busy_timeout_ms;
    return state;
  };
  auto state = ZAR_TRY(open(p));
  if (opts.mode == OpenMode::ReadOnly && walUnreadable(state->db)) state = ZAR_TRY(open(immutableURI(p)));
  Conn conn(std::move(state));
  auto wrap = [&](const Error& e) { return Wrap(e, "sqlite: " + ctx); };
  if (auto st = CreateInt64sAggregate(conn); !st) return Fail(wrap(st.error()));
  if (auto st = CreateInSortedFunction(conn); !st) return Fail(wrap(st.error()));

  // WAL needs a file to attach the log to and a connection allowed to switch it;
  // in-memory and temporary databases report an empty file name.
  const char* file = sqlite3_db_filename(conn.Handle(), "main");
  const bool writable_file = !conn.ReadOnly() && file != nullptr && file[0] != '\0';
  // Before anything writes the first page (the switch to WAL does), which fixes the size.
  if (writable_file && opts.page_size > 0) {
    if (auto st = conn.Exec("PRAGMA page_size=" + std::to_string(opts.page_size)); !st) return Fail(wrap(st.error()));
  }
  if (opts.wal && writable_file) {
    auto st = conn.Prepare("PRAGMA journal_mode=WAL");
    if (!st) return Fail(wrap(st.error()));
    auto row = st->Step();
    if (!row) return Fail(wrap(row.error()));
    std::string mode = *row ? st->Text(0) : "";
    if (mode != "wal") return Fail(sqliteErr(SQLITE_ERROR, ctx, "journal_mode stays " + Quote(mode) + ", not wal"));
  }
  if (opts.wal && writable_file && opts.wal_limit_bytes > 0) {
    const int64_t cap = kWalCapTimesLimit * opts.wal_limit_bytes;
    if (auto st = conn.Exec("PRAGMA journal_size_limit=" + std::to_string(cap)); !st) return Fail(wrap(st.error()));
    auto st = conn.Prepare("PRAGMA page_size");
    if (!st) return Fail(wrap(st.error()));
    auto row = st->Step();
    if (!row) return Fail(wrap(row.error()));
    const int64_t page = *row ? std::max<int64_t>(st->Int64(0), 512) : 4096;
    auto pages = [&](int64_t bytes) {
      return static_cast<int>(std::clamp<int64_t>(bytes / page, 1, std::numeric_limits<int>::max()));
    };
    walBound& bound = conn.state_->wal;
    bound.limit_pages = pages(opts.wal_limit_bytes);
    bound.cap_pages = pages(cap);
    bound.name = p;
    sqlite3_wal_hook(conn.Handle(), boundedWalHook, &bound);
  }
  if (opts.wal && writable_file && opts.after_commit) {
    conn.state_->wal.after_commit = opts.after_commit;
    sqlite3_wal_hook(conn.Handle(), boundedWalHook, &conn.state_->wal);
  }
  if (opts.foreign_keys) {
    if (auto st = conn.Exec("PRAGMA foreign_keys=ON"); !st) return Fail(wrap(st.error()));
  }
  if (opts.vectors) {
    if (auto st = loadVectors(conn.Handle(), opts); !st) return Fail(st.error());
  }
  return conn;
}

bool Conn::IsOpen() const { return state_ && state_->db; }

bool Conn::InTransaction() const { return IsOpen() && !sqlite3_get_autocommit(state_->db); }

Error Conn::Damaged(std::string_view detail) const {
  if (!state_) return damagedErr(nullptr, detail, nullptr);
  return damagedErr(state_->db, detail, &state_->advice);
}

Status Conn::QuickCheck(std::string_view what) {
  // A few faults say which part is hit; a file damaged all over would list thousands.
  auto st = ZAR_TRY(Prepare("PRAGMA quick_check(3)"));
  std::vector<std::string> faults;
  for (;;) {
    bool row = ZAR_TRY(st.Step());
    if (!row) break;
    std::string line = st.Text(0);
    if (line == "ok") return {};
    // The first fault comes after a line naming the schema ("*** in database main ***").
    if (line.starts_with("*** ")) {
      auto nl = line.find('\n');
      line = nl == std::string::npos ? "" : line.substr(nl + 1);
    }
    for (std::string& part : Split(line, "\n")) {
      if (!part.empty()) faults.push_back(std::move(part));
    }
  }
  if (faults.empty()) return {};
  return Fail(Damaged(std::string(what) + " is damaged: " + JoinStrings(faults, "; ")));
}

sqlite3* Conn::Handle() const { return state_ ? state_->db : nullptr; }

namespace {

// The WAL index header's layout: two copies of a 48-byte header, the writer updating
// the second copy first, then the first; its version and whether it was initialised.
constexpr size_t kWalHeader = 48;
constexpr uint32_t kWalIndexVersion = 3007000;
constexpr size_t kWalHeaderInit = 12;

}  // namespace

std::optional<Conn::CommitMark> Conn::ReadCommitMark() {
  if (!IsOpen()) return std::nullopt;
  State& s = *state_;
  if (!s.wal_index_looked) {
    // Only once the connection has read in WAL mode (a read first, since a fresh
    // connection learns the mode from it): asking for the shared memory earlier would
    // make SQLite create it, and a file in another journal mode has none.
    {
      auto read = Prepare("PRAGMA data_version");
      if (!read || !read->Step()) return std::nullopt;
    }
    auto st = Prepare("PRAGMA journal_mode");
    if (!st) return std::nullopt;
    auto row = st->Step();
    if (!row || !*row || st->Text(0) != "wal") {
      s.wal_index_looked = true;
      return std::nullopt;
    }
    st->Reset();
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(s.db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap) {
      s.wal_index_looked = true;
      return std::nullopt;
    }
    void volatile* region = nullptr;
    // Region 0 as already mapped: no growth, so no write to the file.
    if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || !region) return std::nullopt;
    s.wal_index = static_cast<const volatile unsigned char*>(region);
    s.wal_index_looked = true;
  }
  if (!s.wal_index) return std::nullopt;
  // The reader's side of the writer's order: the first copy, a barrier, the second.
  CommitMark first;
  CommitMark second;
  for (size_t i = 0; i < kWalHeader; ++i) first[i] = s.wal_index[i];
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (size_t i = 0; i < kWalHeader; ++i) second[i] = s.wal_index[kWalHeader + i];
  if (first != second) return std::nullopt;
  uint32_t version = 0;
  std::memcpy(&version, first.data(), sizeof version);
  if (version != kWalIndexVersion || first[kWalHeaderInit] == 0) return std::nullopt;
  return first;
}

namespace {
Error closedErr() { return sqliteErr(SQLITE_MISUSE, "conn", "connection is closed"); }
}  // namespace

Status Conn::Exec(std::string_view sql) {
  if (!IsOpen()) return Fail(closedErr());
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string detail = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  int ext = sqlite3_extended_errcode(state_->db);
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  SqliteError e{rc & 0xff, ext, "exec " + quoteSql(sql), std::move(detail)};
  noteDamage(e, state_->db, &state_->advice);
  return Fail(Error::Of(std::move(e)));
}

namespace {

// Syncs the file SQLite hands out for op (the main file or its log); none open, nothing to do.
Status syncHandedFile(sqlite3* db, int op, std::string_view what) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", op, &file) != SQLITE_OK) return {};
  if (file == nullptr || file->pMethods == nullptr) return {};
  if (int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
    return Fail(sqliteErr(rc, "sync " + std::string(what), sqlite3_errstr(rc)));
  }
  return {};
}

}  // namespace

Status Conn::SyncLog() {
  if (!IsOpen()) return Fail(closedErr());
  return syncHandedFile(state_->db, SQLITE_FCNTL_JOURNAL_POINTER, "log");
}

bool Conn::AskLogCopy() {
  if (!IsOpen()) return false;
  walBound& bound = state_->wal;
  if (bound.limit_pages <= 0) return false;
  if (!bound.copier) bound.copier = std::make_unique<logCopier>(bound.name);
  return bound.copier->Ask(false) != 0;
}

Status Conn::CheckpointLog() {
  if (!IsOpen()) return Fail(closedErr());
  // A connection opens the log with its first read; one that never read has none to copy.
  ZAR_CHECK(Exec("PRAGMA schema_version"));
  int rc = sqlite3_wal_checkpoint_v2(state_->db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc == SQLITE_OK || rc == SQLITE_BUSY) return {};
  return Fail(dbErr(state_->db, rc, "checkpoint", &state_->advice));
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (!IsOpen()) return Fail(closedErr());
  auto it = state_->cache.find(sql);
  if (it != state_->cache.end()) {
    for (auto& s : it->second) {
      if (!s->in_use) {
        s->in_use = true;
        return Stmt(s.get());
      }
    }
  }

  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &raw, &tail);
  if (rc != SQLITE_OK) return Fail(dbErr(state_->db, rc, "prepare " + quoteSql(sql), &state_->advice));
  if (raw == nullptr) return Fail(sqliteErr(SQLITE_MISUSE, "prepare " + quoteSql(sql), "no statement in the text"));
  // Text after the first statement would be silently ignored; only blanks and
  // comments may follow (preparing them yields no statement).
  std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
  if (!TrimSpace(rest).empty()) {
    sqlite3_stmt* extra = nullptr;
    sqlite3_prepare_v2(state_->db, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
    if (extra != nullptr) {
      sqlite3_finalize(extra);
      sqlite3_finalize(raw);
      return Fail(sqliteErr(SQLITE_MISUSE, "prepare " + quoteSql(sql), "more than one statement (use Exec)"));
    }
  }
  if (it == state_->cache.end() && state_->cache.size() >= kMaxCachedTexts) state_->evictIdle();
  auto slot = std::make_unique<Stmt::Slot>();
  slot->stmt = raw;
  slot->in_use = true;
  slot->advice = &state_->advice;
  Stmt::Slot* p = slot.get();
  if (it == state_->cache.end()) it = state_->cache.emplace(std::string(sql), std::vector<std::unique_ptr<Stmt::Slot>>{}).first;
  it->second.push_back(std::move(slot));
  return Stmt(p);
}

size_t Conn::CachedTexts() const { return IsOpen() ? state_->cache.size() : 0; }

int64_t Conn::LastInsertRowid() const { return IsOpen() ? sqlite3_last_insert_rowid(state_->db) : 0; }

int64_t Conn::Changes() const { return IsOpen() ? sqlite3_changes64(state_->db) : 0; }

bool Conn::ReadOnly() const { return !IsOpen() || sqlite3_db_readonly(state_->db, "main") == 1; }

Result<int> Conn::UserVersion() {
  auto st = ZAR_TRY(Prepare("PRAGMA user_version"));
  ZAR_TRY(st.Step());
  return static_cast<int>(st.Int64(0));
}

Status Conn::SetUserVersion(int v) {
  // PRAGMA takes no parameters, so the number is written into the text.
  return Exec(Sprintf("PRAGMA user_version=%d", v));
}

Status Conn::Close() {
  if (!state_) return {};
  int rc = state_->closeDb();
  state_.reset();
  if (rc != SQLITE_OK) return Fail(sqliteErr(rc, "close", sqlite3_errstr(rc)));
  return {};
}

// ---------------------------------------------------------------------------
// FTS5

Status BackupInto(Conn& src, const std::string& dest) {
  if (!src.IsOpen()) return Fail(ErrPoolClosed);
  sqlite3* out = nullptr;
  int rc = sqlite3_open_v2(dest.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  auto failed = [&](int code, const std::string& what) {
    Error e = sqliteErr(code, what + " " + dest, out ? sqlite3_errmsg(out) : sqlite3_errstr(code));
    sqlite3_close_v2(out);
    return Fail(std::move(e));
  };
  if (rc != SQLITE_OK) return failed(rc, "open");
  sqlite3_backup* b = sqlite3_backup_init(out, "main", src.Handle(), "main");
  if (!b) return failed(sqlite3_errcode(out), "backup");
  // All pages in one step: the source is read inside one read transaction, so the copy
  // is of one moment.
  rc = sqlite3_backup_step(b, -1);
  int end = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return failed(rc, "backup");
  if (end != SQLITE_OK) return failed(end, "backup");
  rc = sqlite3_close(out);
  out = nullptr;
  if (rc != SQLITE_OK) return failed(rc, "close");
  return {};
}

Result<bool> HasSchema(Conn& conn) {
  auto probe = ZAR_TRY(conn.Prepare("SELECT 1 FROM sqlite_master LIMIT 1"));
  return probe.Step();
}

Status ApplySchema(Conn& conn, std::string_view script) {
  if (ZAR_TRY(HasSchema(conn))) return conn.Exec(script);
  auto tx = ZAR_TRY(Tx::Begin(conn));
  ZAR_CHECK(conn.Exec(script));
  return tx.Commit();
}

Status CheckFts5(Conn& conn) {
  struct Probe {
    const char* tokenizer;
    const char* text;
    const char* query;
  };
  // Each probe must find its row: diacritics folded ("creme" finds "Crème"), and a
  // substring matched by the trigram index.
  static constexpr Probe kProbes[] = {
      {"unicode61 remove_diacritics 2", "Crème Brûlée au café", "creme AND brulee"},
      {"trigram", "the quick brownfox jumps", "ownfo"},
  };
  int n = 0;
  for (const auto& p : kProbes) {
    std::string table = Sprintf("temp.zar_fts5_probe_%d", n++);
    std::string ctx = Sprintf("sqlite: fts5 with tokenizer %q", p.tokenizer);
    Status st = [&]() -> Status {
      ZAR_CHECK(conn.Exec(Sprintf("DROP TABLE IF EXISTS %s; CREATE VIRTUAL TABLE %s USING fts5(body, tokenize=%s)",
                                  table, table, "'" + std::string(p.tokenizer) + "'")));
      {
        auto ins = ZAR_TRY(conn.Prepare(Sprintf("INSERT INTO %s(body) VALUES (?)", table)));
        ZAR_CHECK(ins.BindAll(p.text));
        ZAR_CHECK(ins.Exec());
        ZAR_CHECK(ins.BindAll("unrelated words only"));
        ZAR_CHECK(ins.Exec());
      }
      std::string name = table.substr(table.find('.') + 1);
      auto q = ZAR_TRY(conn.Prepare(Sprintf("SELECT body FROM %s WHERE %s MATCH ?", table, name)));
      ZAR_CHECK(q.BindAll(p.query));
      bool row = ZAR_TRY(q.Step());
      if (!row || q.TextView(0) != p.text) return Fail(Error("query " + Quote(p.query) + " found nothing"));
      return {};
    }();
    // The probe table goes away whether or not the check passed.
    Status drop = conn.Exec(Sprintf("DROP TABLE IF EXISTS %s", table));
    if (!st) return Fail(Wrap(st.error(), ctx));
    if (!drop) return Fail(Wrap(drop.error(), ctx));
  }
  return {};
}

// ---------------------------------------------------------------------------
// BlobReader

BlobReader::BlobReader(Conn& conn, std::string table, std::string column)
    : conn_(&conn), table_(std::move(table)), column_(std::move(column)) {}

BlobReader::~BlobReader() {
  if (blob_) sqlite3_blob_close(blob_);
}

namespace {

// The group's values live in a buffer the aggregate context (zeroed by SQLite) points
// to, grown in place where the heap allows. The final call, which SQLite also makes for
// a statement reset before its end, hands it over as the result, freed with it: a
// common word's ids are written once, into memory touched once, and not copied again.
struct Int64s {
  int64_t* data = nullptr;
  size_t size = 0;
  size_t cap = 0;
};

void int64sStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* g = static_cast<Int64s*>(sqlite3_aggregate_context(ctx, sizeof(Int64s)));
  if (!g) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  if (g->size == g->cap) {
    const size_t cap = g->cap ? g->cap * 2 : 512;
    auto* grown = static_cast<int64_t*>(sqlite3_realloc64(g->data, cap * sizeof(int64_t)));
    if (!grown) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
    g->data = grown;
    g->cap = cap;
  }
  g->data[g->size++] = sqlite3_value_int64(argv[0]);
}

void int64sFinal(sqlite3_context* ctx) {
  auto* g = static_cast<Int64s*>(sqlite3_aggregate_context(ctx, 0));
  if (!g || !g->data) {
    sqlite3_result_zeroblob(ctx, 0);
    return;
  }
  int64_t* data = g->data;
  const size_t bytes = g->size * sizeof(int64_t);
  *g = Int64s{};
  // SQLite owns the buffer from here and frees it with the result, also on failure.
  sqlite3_result_blob64(ctx, data, bytes, sqlite3_free);
}

}  // namespace

namespace {

// The pointer type of the sets bound for zar_in_sorted: SQLite hands the pointer only to
// a function asking for this same type, so no SQL text can forge one.
constexpr char kSortedInt64sType[] = "zar-sorted-int64s";

void inSortedFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* ids = static_cast<const std::span<const int64_t>*>(sqlite3_value_pointer(argv[0], kSortedInt64sType));
  if (!ids) {
    sqlite3_result_error(ctx, "zar_in_sorted: the set is not a bound id list", -1);
    return;
  }
  sqlite3_result_int(ctx, std::binary_search(ids->begin(), ids->end(), sqlite3_value_int64(argv[1])) ? 1 : 0);
}

}  // namespace

Status CreateInSortedFunction(Conn& conn) {
  sqlite3* db = conn.Handle();
  if (!db) return Fail(sqliteErr(SQLITE_MISUSE, "create function", "connection closed"));
  int rc = sqlite3_create_function_v2(db, "zar_in_sorted", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                      nullptr, inSortedFunc, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(sqliteErr(rc, "create function zar_in_sorted", sqlite3_errmsg(db)));
  return {};
}

Status BindSortedInt64s(Stmt& st, int i, std::span<const int64_t> ids) {
  sqlite3_stmt* h = st.Handle();
  if (!h) return Fail(sqliteErr(SQLITE_MISUSE, "bind", "statement closed"));
  auto* held = new std::span<const int64_t>(ids);
  int rc = sqlite3_bind_pointer(h, i, held, kSortedInt64sType,
                                [](void* p) { delete static_cast<std::span<const int64_t>*>(p); });
  if (rc != SQLITE_OK) return Fail(sqliteErr(rc, "bind", sqlite3_errmsg(sqlite3_db_handle(h))));
  return {};
}

Status CreateInt64sAggregate(Conn& conn) {
  sqlite3* db = conn.Handle();
  if (!db) return Fail(sqliteErr(SQLITE_MISUSE, "create function", "connection closed"));
  int rc = sqlite3_create_function_v2(db, "zar_int64s", 1, SQLITE_UTF8, nullptr, nullptr, int64sStep, int64sFinal,
                                      nullptr);
  if (rc != SQLITE_OK) return Fail(sqliteErr(rc, "create function zar_int64s", sqlite3_errmsg(db)));
  return {};
}

std::vector<int64_t> Int64sOf(std::span<const std::byte> blob) {
  std::vector<int64_t> out(blob.size() / sizeof(int64_t));
  if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size() * sizeof(int64_t));
  return out;
}

Result<std::optional<size_t>> BlobReader::Open(int64_t rowid) {
  sqlite3* db = conn_->Handle();
  if (!db) return Fail(sqliteErr(SQLITE_MISUSE, "blob read", "connection closed"));
  int rc = blob_ ? sqlite3_blob_reopen(blob_, rowid)
                 : sqlite3_blob_open(db, "main", table_.c_str(), column_.c_str(), rowid, 0, &blob_);
  if (rc != SQLITE_OK) {
    // A failed open or reopen leaves a handle that only closing ends.
    std::string msg = sqlite3_errmsg(db);
    if (blob_) sqlite3_blob_close(blob_);
    blob_ = nullptr;
    if (rc == SQLITE_ERROR && (msg.starts_with("no such rowid") || msg.starts_with("cannot open value of type"))) {
      return std::optional<size_t>{};
    }
    return Fail(sqliteErr(rc, "blob open " + table_ + "." + column_, msg));
  }
  return std::optional<size_t>(static_cast<size_t>(sqlite3_blob_bytes(blob_)));
}

Status BlobReader::ReadAt(size_t offset, size_t n, std::string& out) {
  if (!blob_) return Fail(sqliteErr(SQLITE_MISUSE, "blob read " + table_ + "." + column_, "no value open"));
  const size_t size = static_cast<size_t>(sqlite3_blob_bytes(blob_));
  if (offset > size || n > size - offset) {
    return Fail(sqliteErr(SQLITE_ERROR, "blob read " + table_ + "." + column_, "range beyond the value"));
  }
  int rc = SQLITE_OK;
  // Only the bytes SQLite writes are touched: a resize would clear them first.
  out.resize_and_overwrite(n, [&](char* p, size_t) {
    rc = sqlite3_blob_read(blob_, p, static_cast<int>(n), static_cast<int>(offset));
    return rc == SQLITE_OK ? n : size_t{0};
  });
  if (rc != SQLITE_OK) {
    return Fail(sqliteErr(rc, "blob read " + table_ + "." + column_, sqlite3_errmsg(conn_->Handle())));
  }
  return {};
}

Result<bool> BlobReader::Read(int64_t rowid, std::string& out) {
  auto size = ZAR_TRY(Open(rowid));
  if (!size) return false;
  ZAR_CHECK(ReadAt(0, *size, out));
  return true;
}

// ---------------------------------------------------------------------------
// ReadTx

LoweredSync::~LoweredSync() {
  if (was_) (void)conn_.Exec("PRAGMA synchronous=" + std::to_string(*was_));
}

Status LoweredSync::Lower(std::string_view level) {
  int64_t now = 0;
  {
    auto st = ZAR_TRY(conn_.Prepare("PRAGMA synchronous"));
    if (!ZAR_TRY(st.Step())) return {};
    now = st.Int64(0);
  }
  ZAR_CHECK(conn_.Exec("PRAGMA synchronous=" + std::string(level)));
  was_ = now;
  return {};
}

Result<ReadTx> ReadTx::Begin(Conn& conn) {
  ZAR_CHECK(conn.Run("BEGIN DEFERRED"));
  return ReadTx(&conn);
}

ReadTx::ReadTx(ReadTx&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }

ReadTx::~ReadTx() {
  // A read transaction has nothing to keep, so ending it by rollback cannot lose anything;
  // SQLite may have ended it already after an error.
  if (conn_ && conn_->IsOpen() && !sqlite3_get_autocommit(conn_->Handle())) (void)conn_->Run("ROLLBACK");
}

// ---------------------------------------------------------------------------
// Tx

Result<Tx> Tx::Begin(Conn& conn) {
  ZAR_CHECK(conn.Run("BEGIN IMMEDIATE"));
  return Tx(&conn);
}

Tx::Tx(Tx&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }

Tx::~Tx() { (void)Rollback(); }

Status Tx::Commit() {
  if (!conn_) return Fail(sqliteErr(SQLITE_MISUSE, "commit", "transaction already finished"));
  Status st = conn_->Run("COMMIT");
  // A failed COMMIT may leave the transaction open (busy); the destructor then rolls back.
  if (st || sqlite3_get_autocommit(conn_->Handle())) conn_ = nullptr;
  return st;
}

Status Tx::Rollback() {
  if (!conn_) return {};
  Conn* c = conn_;
  conn_ = nullptr;
  // SQLite may already have rolled back on its own after certain errors.
  if (!c->IsOpen() || sqlite3_get_autocommit(c->Handle())) return {};
  return c->Run("ROLLBACK");
}

// ---------------------------------------------------------------------------
// Pool

Result<std::shared_ptr<Pool>> Pool::Open(std::string_view path, const PoolOptions& opts) {
  if (opts.readers < 1) return Fail(Errorf("sqlite: pool needs at least one reader, got %d", opts.readers));
  std::shared_ptr<Pool> pool(new Pool());
  if (opts.open.mode != OpenMode::ReadOnly) {
    pool->writer_ = std::make_unique<Conn>(ZAR_TRY(Conn::Open(path, opts.open)));
  }
  pool->path_ = std::string(path);
  pool->reader_open_ = opts.open;
  pool->reader_open_.mode = OpenMode::ReadOnly;
  pool->reader_setup_ = opts.reader_setup;
  pool->max_readers_ = static_cast<size_t>(opts.readers);
  if (!opts.lazy_readers) {
    for (int i = 0; i < opts.readers; i++) {
      pool->readers_.push_back(ZAR_TRY(pool->openReader()));
      pool->idle_readers_.push_back(pool->readers_.back().get());
    }
  }
  return pool;
}

Result<std::unique_ptr<Conn>> Pool::openReader() const {
  auto c = std::make_unique<Conn>(ZAR_TRY(Conn::Open(path_, reader_open_)));
  if (!reader_setup_.empty()) ZAR_CHECK(c->Exec(reader_setup_));
  return c;
}

Pool::~Pool() { Close(); }

Result<Pool::Lease> Pool::Read() { return acquire(false, std::nullopt); }
Result<Pool::Lease> Pool::Read(std::chrono::milliseconds timeout) { return acquire(false, timeout); }
Result<Pool::Lease> Pool::Write() { return acquire(true, std::nullopt); }
Result<Pool::Lease> Pool::Write(std::chrono::milliseconds timeout) { return acquire(true, timeout); }

Result<Pool::Lease> Pool::acquire(bool writer, std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mu_);
  if (writer && !writer_ && !closed_) return Fail(ErrPoolReadOnly);
  auto ready = [&] {
    return closed_ || (writer ? !writer_busy_
                              : !idle_readers_.empty() || readers_.size() + opening_ < max_readers_);
  };
  if (timeout) {
    if (!cv_.wait_for(lock, *timeout, ready)) return Fail(ErrPoolTimeout);
  } else {
    cv_.wait(lock, ready);
  }
  if (closed_) return Fail(ErrPoolClosed);
  Conn* c;
  if (writer) {
    writer_busy_ = true;
    c = writer_.get();
  } else if (!idle_readers_.empty()) {
    c = idle_readers_.back();
    idle_readers_.pop_back();
  } else {
    // A reader not opened yet: opened outside the lock, its slot held meanwhile.
    ++opening_;
    lock.unlock();
    auto opened = openReader();
    lock.lock();
    --opening_;
    if (!opened || closed_) {
      lock.unlock();
      cv_.notify_all();
      if (!opened) return Fail(opened.error());
      (void)(*opened)->Close();
      return Fail(ErrPoolClosed);
    }
    readers_.push_back(std::move(*opened));
    c = readers_.back().get();
  }
  return Lease(shared_from_this(), c, writer);
}

void Pool::giveBack(Conn* conn, bool writer) {
  std::unique_lock lock(mu_);
  if (closed_) {
    // Closing was deferred to here because the connection was leased at the time.
    (void)conn->Close();
    return;
  }
  if (writer) {
    writer_busy_ = false;
  } else {
    idle_readers_.push_back(conn);
  }
  lock.unlock();
  // Readers and the writer wait on one condition; notify_all wakes the right kind.
  cv_.notify_all();
}

void Pool::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (Conn* c : idle_readers_) (void)c->Close();
  idle_readers_.clear();
  // Readers go first so the writer, closing last, checkpoints and removes the log.
  if (writer_ && !writer_busy_) (void)writer_->Close();
  lock.unlock();
  cv_.notify_all();
}

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    giveBack();
    pool_ = std::move(o.pool_);
    conn_ = o.conn_;
    writer_ = o.writer_;
  }
  return *this;
}

Pool::Lease::~Lease() { giveBack(); }

void Pool::Lease::giveBack() {
  if (!pool_) return;
  // A transaction left open by the holder must not leak into the next lease.
  if (conn_->IsOpen() && !sqlite3_get_autocommit(conn_->Handle())) (void)conn_->Exec("ROLLBACK");
  pool_->giveBack(conn_, writer_);
  pool_.reset();
}

}  // namespace zar::base::sqlite
