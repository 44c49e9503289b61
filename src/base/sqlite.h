// A thin RAII layer over the SQLite C API: connections with the house settings
// (WAL, busy_timeout 30000), statements cached per connection, IMMEDIATE transactions
// and a pool of reader connections plus one writer. Conn, Stmt and Tx belong to one
// thread at a time; Pool and its leases are safe to share between threads.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace zar::base::sqlite {

// The payload of every failure reported by SQLite, found with err.As<SqliteError>().
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...)
  int extended_code = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE, ...)
  std::string context;    // what we were doing: "prepare \"SELECT ...\"", "step", "open /a.db"
  std::string detail;     // SQLite's own message
  // Set only when SQLite found the file damaged (IsDamaged): the database file, and
  // what its owner advises doing about it (may be empty).
  std::string file;
  std::string advice;
  // "sqlite: <context>: <detail>", and for a damaged file
  // " (damaged database file <file quoted>[; <advice>])".
  std::string Message() const;
};

// True when err carries a SqliteError with that primary class.
bool IsConstraint(const Error& err);
bool IsBusy(const Error& err);  // SQLITE_BUSY or SQLITE_LOCKED
// True for a UNIQUE or PRIMARY KEY violation.
bool IsUniqueViolation(const Error& err);
// True when SQLite reported the database file damaged or not a database at all
// (SQLITE_CORRUPT, SQLITE_NOTADB).
bool IsDamaged(const Error& err);

inline const Sentinel ErrPoolClosed{"sqlite: pool is closed"};
inline const Sentinel ErrPoolTimeout{"sqlite: timed out waiting for a pooled connection"};
inline const Sentinel ErrPoolReadOnly{"sqlite: pool has no write connection (opened read-only)"};
// The sqlite-vec module (vec0.so beside the executable) could not be loaded; the error
// reads "vec0.so: <why>", so a feature can say "<feature> needs vec0.so: <why>".
inline const Sentinel ErrVectorModule{"vec0.so"};

enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly };

// The log a bounded connection's commits keep going without waiting for a copy, in
// multiples of OpenOptions::wal_limit_bytes.
inline constexpr int64_t kWalCapTimesLimit = 4;

struct OpenOptions {
  OpenMode mode = OpenMode::ReadWriteCreate;
  bool foreign_keys = false;
  // Loads sqlite-vec (vec0) into the connection.
  bool vectors = false;
  // Where vec0.so lives; empty means beside the running executable.
  std::string vector_extension;
  int busy_timeout_ms = 30000;
  // Switches a writable file to WAL on open, the house journal. Off, the connection
  // keeps the file's journal mode, for the one database that sets its own.
  bool wal = true;
  // The page size of a database file this open creates (0: SQLite's 4096); a file that
  // exists keeps the page size it was made with.
  int page_size = 0;
  // Added to every damaged-file error of the connection after the file's name: what
  // the owner of the database advises (how to rebuild it, for derived data).
  std::string damaged_advice;
  // A bound on the write-ahead log of a writable WAL connection, in bytes; 0 leaves
  // SQLite's checkpoint every 1,000 pages and a log file that never shrinks while the
  // database is open. Set, a commit that leaves the log at least this long asks a
  // thread of the connection's own to copy back, through a second connection, what no
  // reader still needs; the commit does not wait for that copy or its syncs. A commit
  // that leaves the log at kWalCapTimesLimit times the bound or more waits for a copy
  // (which waits for nobody), so that, once no reader is in the log, the next
  // transaction writes it from its start again, and a log file that starts over longer
  // than the cap is cut back to it (journal_size_limit). A single commit that adds
  // twice the bound or more is cut at once, once all of it is copied back and nobody
  // reads it. Closing the connection waits for a copy under way. Replaces PRAGMA
  // wal_autocheckpoint, which must then not be set on the connection.
  int64_t wal_limit_bytes = 0;
  // Called on the committing thread after each commit of a writable WAL connection
  // that added to the log, once the log bound's copy (if any) was asked for: what the
  // commit wrote is in the log file by then.
  std::function<void()> after_commit;
};

// vec0.so in the folder of the running executable (found through /proc/self/exe).
Result<std::string> VectorExtensionPath();

// Escapes %, _ and \ for use in `LIKE ? ESCAPE '\'`.
std::string LikeEscape(std::string_view s);

class Conn;

// A prepared statement borrowed from its connection's cache. Releasing the handle
// resets the statement and clears its bindings so the next Prepare of the same text
// reuses it. A Stmt must be released before its Conn is closed or destroyed.
// The storage class of one column value of the current row.
enum class ColumnType { Integer, Float, Text, Blob, Null };

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binding, by 1-based parameter index. Text is copied by SQLite.
  Status BindNull(int index);
  Status Bind(int index, std::nullptr_t) { return BindNull(index); }
  Status Bind(int index, bool v) { return bindInt64(index, v ? 1 : 0); }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Status Bind(int index, T v) {
    return bindInt64(index, static_cast<int64_t>(v));
  }
  Status Bind(int index, double v);
  Status Bind(int index, std::string_view v);
  Status Bind(int index, const std::string& v) { return Bind(index, std::string_view(v)); }
  Status Bind(int index, const char* v) { return Bind(index, std::string_view(v)); }
  // Text that SQLite reads where it lies instead of copying it: v must stay alive and
  // unchanged until the parameter is bound again or the statement is released. For
  // large texts bound once per step.
  Status BindStatic(int index, std::string_view v);
  // Blobs, including empty ones (bound as a zero-length blob, not NULL).
  Status Bind(int index, std::span<const std::byte> v);
  // A blob read where it lies, under BindStatic's terms for text.
  Status BindStatic(int index, std::span<const std::byte> v);
  Status Bind(int index, std::span<const uint8_t> v) { return Bind(index, std::as_bytes(v)); }
  Status Bind(int index, const std::vector<uint8_t>& v) { return Bind(index, std::span<const uint8_t>(v)); }
  // An empty optional binds NULL.
  template <class T>
  Status Bind(int index, const std::optional<T>& v) {
    return v ? Bind(index, *v) : BindNull(index);
  }
  // Binds args to parameters 1..N.
  template <class... A>
  Status BindAll(const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return {};
    } else {
      int i = 0;
      Status st;
      ((st = st ? Bind(++i, args) : st), ...);
      return st;
    }
  }

  // Advances; true when a row is available. When done or failed the statement is
  // rewound with its bindings kept, ready to be bound and run again.
  Result<bool> Step();
  // Steps until the statement is done, discarding rows.
  Status Exec();
  // Rewinds and clears the bindings, for running the same handle again.
  void Reset();

  // Columns of the current row, by 0-based index.
  int ColumnCount() const;
  std::string_view ColumnName(int col) const;
  bool IsNull(int col) const;
  // The storage class of the value; Null for an empty handle.
  ColumnType Type(int col) const;
  int64_t Int64(int col) const;
  double Double(int col) const;
  bool Bool(int col) const { return Int64(col) != 0; }
  std::string Text(int col) const;
  // Valid until the next Step, Reset or release.
  std::string_view TextView(int col) const;
  std::vector<uint8_t> Blob(int col) const;
  // Valid until the next Step, Reset or release.
  std::span<const std::byte> BlobView(int col) const;
  // The text of the column read as an RFC 3339 instant (ParseRfc3339).
  Result<zar::base::Time> Time(int col) const;

  // The underlying statement; null for an empty handle.
  sqlite3_stmt* Handle() const;
  // A damaged-file error of the statement's database for a row whose values cannot be
  // what its owner wrote (Conn::Damaged).
  Error Damaged(std::string_view detail) const;

 private:
  friend class Conn;
  struct Slot;
  explicit Stmt(Slot* slot) : slot_(slot) {}
  Status bindInt64(int index, int64_t v);
  void release();

  // Null for an empty or moved-from handle; otherwise a cache slot marked in use.
  Slot* slot_ = nullptr;
};

// One SQLite connection with its statement cache. Movable, not copyable.
class Conn {
 public:
  // Opens a path, ":memory:" or a "file:" URI (e.g. "file:/a.db?mode=ro"). A read-only
  // open of a WAL database whose folder this process cannot write, with no log to
  // replay, reads the file as immutable (SQLite could not make the -shm file).
  static Result<Conn> Open(std::string_view path, const OpenOptions& opts = {});
  // Opens the database file at path, creating its folder (0755) first, and applies
  // schema (statements written to run on every open); a schema failure closes it.
  static Result<Conn> OpenWithSchema(const std::string& path, std::string_view schema);

  Conn();
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Runs SQL text that may hold several statements (schema, pragmas); not cached.
  Status Exec(std::string_view sql);
  // A single statement from the cache, prepared on first use. Once the cache holds
  // kMaxCachedTexts texts, the idle ones are finalised before a new text is added, so
  // queries built from user input cannot grow it without bound.
  Result<Stmt> Prepare(std::string_view sql);
  static constexpr size_t kMaxCachedTexts = 256;
  // The number of statement texts cached now.
  size_t CachedTexts() const;
  // Prepare + BindAll + Exec for one statement.
  template <class... A>
  Status Run(std::string_view sql, const A&... args) {
    auto st = ZAR_TRY(Prepare(sql));
    ZAR_CHECK(st.BindAll(args...));
    return st.Exec();
  }

  int64_t LastInsertRowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // Brings what the connection's commits have written to the write-ahead log onto the
  // disk, as a commit under synchronous=FULL does; nothing to do when no log is open.
  Status SyncLog();
  // Copies the frames the log holds back into the database file, the syncs of both
  // included, without waiting for anyone: frames an older read still needs, or another
  // checkpoint under way, leave the rest to a later checkpoint. On an idle connection.
  Status CheckpointLog();
  // With a log bound: asks the bound's copier for a copy of everything committed so
  // far, as a commit past the bound does, and returns without waiting. A writer about
  // to make its last commits asks, so that the copy runs beside them and the close
  // copies only what they add. A copy takes whole commits only. False without a bound
  // or a copier. On the connection's own thread, as its commits are.
  bool AskLogCopy();
  // PRAGMA user_version, for migrations by schema version.
  Result<int> UserVersion();
  Status SetUserVersion(int v);

  // A damaged-file error (IsDamaged) of this database for a fault its owner found that
  // SQLite cannot see (rows an index names that its table lacks): "sqlite: read: " +
  // detail, naming the file and its owner's advice as SQLite's own damage errors do.
  Error Damaged(std::string_view detail) const;
  // Reads every page of the database and checks its structure (PRAGMA quick_check):
  // a damaged file is a Damaged error whose detail is what + " is damaged: " and the
  // first faults found. Costs one read of the file, without the index cross-checks.
  Status QuickCheck(std::string_view what);

  // True when the connection cannot write (read-only flag, URI mode=ro, or file).
  bool ReadOnly() const;
  bool IsOpen() const;
  // Whether a transaction is open on the connection.
  bool InTransaction() const;
  // Finalises the cached statements and closes; a no-op when already closed.
  Status Close();
  // The underlying handle; null when closed.
  sqlite3* Handle() const;

  // What every commit to a WAL database changes, read from the header of the log's
  // index that all connections of the file share, in this process or another, with
  // no transaction, lock or system call. Two equal marks mean nobody committed
  // between them. Null when there is no such header to read: not in WAL mode, a file
  // read as immutable, no read made yet on this connection, or a writer changing the
  // header at that moment. Not a version: only equal or not.
  using CommitMark = std::array<unsigned char, 48>;
  std::optional<CommitMark> ReadCommitMark();

 private:
  struct State;
  explicit Conn(std::unique_ptr<State> s);
  // Null when closed; heap-held so cached statement slots keep their address across moves.
  std::unique_ptr<State> state_;
};

// A consistent copy of src's main database, every committed change included (its
// write-ahead log too), written to a new database file at dest through SQLite's online
// backup. dest is replaced if it exists.
Status BackupInto(Conn& src, const std::string& dest);

// Whether the database holds any table, index or view yet.
Result<bool> HasSchema(Conn& conn);
// Runs a schema script written to run on every open. On a file without a schema each of
// its statements would be a commit of its own, each synced to the disk: there it runs
// in one transaction. On a file that has its schema it changes nothing and takes no
// write lock. The script may not hold statements SQLite refuses inside a transaction.
Status ApplySchema(Conn& conn, std::string_view script);

// Verifies FTS5 with the tokenizers the stores use ("unicode61 remove_diacritics 2"
// and "trigram") by building, querying and dropping temporary tables.
Status CheckFts5(Conn& conn);

// Commits of conn that do not wait for the disk while it lives: the connection's
// synchronous setting is lowered to level ("NORMAL", "OFF") by Lower and put back when
// it goes. Both happen outside a transaction: SQLite refuses the change inside one.
class LoweredSync {
 public:
  explicit LoweredSync(Conn& conn) : conn_(conn) {}
  ~LoweredSync();
  LoweredSync(const LoweredSync&) = delete;
  LoweredSync& operator=(const LoweredSync&) = delete;

  Status Lower(std::string_view level);

 private:
  Conn& conn_;
  std::optional<int64_t> was_;
};

// A BEGIN IMMEDIATE transaction that rolls back on destruction unless committed.
class Tx {
 public:
  static Result<Tx> Begin(Conn& conn);

  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&& o) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  Status Commit();
  // Explicit rollback; the destructor does the same.
  Status Rollback();

 private:
  explicit Tx(Conn* conn) : conn_(conn) {}
  // Null once committed, rolled back or moved from.
  Conn* conn_ = nullptr;
};

// A read transaction (BEGIN DEFERRED) on a reading connection: the statements inside read
// one snapshot, and the file locks each statement would take and drop on its own are
// taken once. Ends on destruction; ending it changes nothing stored.
class ReadTx {
 public:
  static Result<ReadTx> Begin(Conn& conn);

  ReadTx(ReadTx&& o) noexcept;
  ReadTx& operator=(ReadTx&& o) = delete;
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;
  ~ReadTx();

 private:
  explicit ReadTx(Conn* conn) : conn_(conn) {}
  Conn* conn_ = nullptr;  // null once moved from
};

// Registers on conn the aggregate function zar_int64s(x): every x of a group as one blob
// of native 64-bit integers, in the order the rows came (Int64sOf reads it back).
// Gathering a long column in one step costs about half of stepping a statement row by
// row, whose every row is a return to the caller. Conn::Open registers it on every
// connection; registering again changes nothing.
Status CreateInt64sAggregate(Conn& conn);
std::vector<int64_t> Int64sOf(std::span<const std::byte> blob);

// Registers on conn the function zar_in_sorted(set, x): 1 when x is one of the integers
// of set, else 0. set is a parameter bound by BindSortedInt64s, never a value of the
// database. A walk of an index that keeps only some of its rows tests each entry inside
// the statement, where a test stepped out to the caller cost several times the entry.
// Conn::Open registers it on every connection.
Status CreateInSortedFunction(Conn& conn);
// Binds parameter i of st to ascending ids for zar_in_sorted; ids must outlive every
// step of st.
Status BindSortedInt64s(Stmt& st, int i, std::span<const int64_t> ids);

// Whole values of one column read by rowid through SQLite's incremental I/O into a
// buffer the caller keeps: a statement's result would copy each value once more, into
// memory fresh for every row. Belongs to one thread and must not outlive conn.
class BlobReader {
 public:
  BlobReader(Conn& conn, std::string table, std::string column);
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;
  ~BlobReader();

  // The value of the row into out (its bytes as stored, text or blob); false when the
  // table has no such row or its value is NULL or a number.
  Result<bool> Read(int64_t rowid, std::string& out);

  // Opens the value of the row for ReadAt and gives its size in bytes; none as Read
  // answers false.
  Result<std::optional<size_t>> Open(int64_t rowid);
  // Bytes [offset, offset + n) of the value Open opened into out, which must lie within it.
  Status ReadAt(size_t offset, size_t n, std::string& out);

 private:
  Conn* conn_;
  std::string table_, column_;
  ::sqlite3_blob* blob_ = nullptr;  // open on the last row read, reopened on the next
};

struct PoolOptions {
  OpenOptions open;  // for the writer; readers get the same with OpenMode::ReadOnly
  int readers = 4;
  // Readers open when first needed rather than with the pool, so a short-lived process
  // that reads once pays for one connection (and its schema parse), not for every reader.
  bool lazy_readers = false;
  // Statements run on every reader when it opens (e.g. a PRAGMA).
  std::string reader_setup;
};

// N read connections and one write connection to the same database file, handed
// out by leases. Held by shared_ptr: a lease keeps its pool alive, so closing a store
// never frees a connection that a running task still uses. Thread-safe.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Returns a connection to the pool when destroyed.
  class Lease {
   public:
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_; }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, Conn* conn, bool writer)
        : pool_(std::move(pool)), conn_(conn), writer_(writer) {}
    void giveBack();
    std::shared_ptr<Pool> pool_;  // null once given back or moved from
    Conn* conn_ = nullptr;
    bool writer_ = false;
  };

  // Opens the writer first (it creates the file and turns WAL on), then the readers.
  static Result<std::shared_ptr<Pool>> Open(std::string_view path, const PoolOptions& opts = {});

  ~Pool();

  // A reader, waiting as long as it takes for one to be free.
  Result<Lease> Read();
  Result<Lease> Read(std::chrono::milliseconds timeout);
  // The single writer, waiting for it to be free.
  Result<Lease> Write();
  Result<Lease> Write(std::chrono::milliseconds timeout);

  // Refuses new leases and closes idle connections; leased ones close when returned.
  void Close();

 private:
  Pool() = default;
  Result<Lease> acquire(bool writer, std::optional<std::chrono::milliseconds> timeout);
  void giveBack(Conn* conn, bool writer);
  Result<std::unique_ptr<Conn>> openReader() const;

  // Lock order: mu_ only; no SQLite call is made while it is held except closing.
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Conn>> readers_;  // every reader, leased or not
  std::vector<Conn*> idle_readers_;             // subset of readers_ not leased
  std::unique_ptr<Conn> writer_;                // null for a read-only pool
  bool writer_busy_ = false;
  // What later readers open with; readers_.size() + opening_ never exceeds max_readers_.
  std::string path_;
  OpenOptions reader_open_;
  std::string reader_setup_;
  size_t max_readers_ = 0;
  size_t opening_ = 0;  // readers being opened outside mu_
};

}  // namespace zar::base::sqlite
