#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "../support/crash_child.h"
#include "../support/unprivileged.h"
#include "../support/tempdir.h"

namespace {

namespace sq = zar::base::sqlite;
using sq::Conn;
using sq::OpenOptions;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Path(const char* name = "test.db") const { return dir_ + "/" + name; }

  static Conn MustOpen(const std::string& path, const OpenOptions& opts = {}) {
    auto c = Conn::Open(path, opts);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? std::move(*c) : Conn();
  }

  static std::string QueryText(Conn& c, std::string_view sql) {
    auto st = c.Prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    if (!st) return "";
    auto row = st->Step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return st->Text(0);
  }

  zar::testing::TempDir temp_{"zar-sqlite-"};
  std::string dir_ = temp_.Path();
};

TEST_F(SqliteTest, OpenAppliesHouseSettings) {
  Conn c = MustOpen(Path());
  EXPECT_EQ(QueryText(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText(c, "PRAGMA busy_timeout"), "30000");
  EXPECT_EQ(QueryText(c, "PRAGMA foreign_keys"), "0");
  EXPECT_FALSE(c.ReadOnly());

  Conn fk = MustOpen(Path(), {.foreign_keys = true});
  EXPECT_EQ(QueryText(fk, "PRAGMA foreign_keys"), "1");

  // No WAL for an in-memory database.
  Conn mem = MustOpen(":memory:");
  EXPECT_EQ(QueryText(mem, "PRAGMA journal_mode"), "memory");
  EXPECT_EQ(QueryText(mem, "PRAGMA busy_timeout"), "30000");
}

TEST_F(SqliteTest, ReadOnlyOpensRefuseWrites) {
  {
    Conn c = MustOpen(Path());
    ASSERT_TRUE(c.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  }
  for (auto [path, mode] : {std::pair{"file:" + Path() + "?mode=ro", sq::OpenMode::ReadWriteCreate},
                            std::pair{Path(), sq::OpenMode::ReadOnly}}) {
    SCOPED_TRACE(path);
    Conn ro = MustOpen(path, {.mode = mode});
    EXPECT_TRUE(ro.ReadOnly());
    EXPECT_EQ(QueryText(ro, "SELECT count(*) FROM t"), "1");
    auto st = ro.Exec("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(st);
    ASSERT_NE(st.error().As<sq::SqliteError>(), nullptr);
    EXPECT_EQ(st.error().As<sq::SqliteError>()->code, SQLITE_READONLY);
  }

  auto missing = Conn::Open(Path("absent.db"), {.mode = sq::OpenMode::ReadWrite});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().As<sq::SqliteError>()->code, SQLITE_CANTOPEN);
  EXPECT_TRUE(missing.error().Message().starts_with("sqlite: open \"" + Path("absent.db") + "\": "))
      << missing.error().Message();
  EXPECT_FALSE(std::filesystem::exists(Path("absent.db")));
}

// Another user reading a WAL database in a folder it may not write: SQLite cannot make
// the -shm file there. The last writer closed cleanly (no log), crashed with its log and
// -shm left behind, or left a log whose -shm was lost.
TEST_F(SqliteTest, ReadOnlyOpenReadsAWalDatabaseInAFolderItMayNotWrite) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  {
    Conn c = MustOpen(Path());
    ASSERT_TRUE(c.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  }
  ASSERT_FALSE(std::filesystem::exists(Path("test.db-wal")));
  auto count_as_nobody = [&] {
    return zar::testing::RunAsNobody([&](std::string& out) {
      auto c = Conn::Open(Path(), {.mode = sq::OpenMode::ReadOnly});
      if (!c) {
        out = c.error().Message();
        return 1;
      }
      auto st = c->Prepare("SELECT count(*) FROM t");
      auto row = st ? st->Step() : zar::Result<bool>(zar::Fail(st.error()));
      if (!row || !*row) {
        out = row ? "no row" : row.error().Message();
        return 1;
      }
      out = st->Text(0);
      return 0;
    });
  };
  auto clean = count_as_nobody();
  EXPECT_EQ(clean.code, 0) << clean.text;
  EXPECT_EQ(clean.text, "1");

  // A writer that ends without closing leaves its last row only in the log.
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    auto c = Conn::Open(Path());
    bool ok = c && c->Exec("PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES (2)");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(std::filesystem::file_size(Path("test.db-wal")), 0u);
  auto logged = count_as_nobody();
  EXPECT_EQ(logged.code, 0) << logged.text;
  EXPECT_EQ(logged.text, "2");

  // Without the -shm file the log cannot be replayed; the file alone would be stale.
  ASSERT_TRUE(std::filesystem::remove(Path("test.db-shm")));
  auto lost = count_as_nobody();
  EXPECT_EQ(lost.code, 1) << lost.text;
}

TEST_F(SqliteTest, DamagedFileErrorsNameTheFileAndTheOwnersAdvice) {
  {
    Conn c = MustOpen(Path());
    ASSERT_TRUE(c.Exec("CREATE TABLE t(x TEXT)"));
    for (int i = 0; i < 200; i++) ASSERT_TRUE(c.Run("INSERT INTO t VALUES (?)", std::string(1000, 'a' + i % 26)));
  }
  // A leaf page in the middle of the table overwritten: found by the step that reads it.
  {
    std::string bytes(4096, '\xab');
    FILE* f = std::fopen(Path().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 20 * 4096, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  Conn c = MustOpen(Path(), {.damaged_advice = "rebuild it"});
  auto st = c.Prepare("SELECT sum(length(x)) FROM t");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto row = st->Step();
  ASSERT_FALSE(row.has_value());
  zar::Error wrapped = zar::Wrap(row.error(), "read");
  EXPECT_TRUE(sq::IsDamaged(wrapped));
  EXPECT_EQ(wrapped.As<sq::SqliteError>()->file, Path());
  EXPECT_TRUE(wrapped.Message().ends_with(" (damaged database file \"" + Path() + "\"; rebuild it)"))
      << wrapped.Message();

  // Not a database at all: the open already says which file, here without advice.
  zar::testing::WriteFile(Path("junk.db"), std::string(8192, 'j'));
  auto junk = Conn::Open(Path("junk.db"));
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(sq::IsDamaged(junk.error()));
  EXPECT_TRUE(junk.error().Message().ends_with("file is not a database (damaged database file \"" +
                                                Path("junk.db") + "\")"))
      << junk.error().Message();
}

TEST_F(SqliteTest, StatementsComeFromThePerConnectionCache) {
  Conn c = MustOpen(":memory:");
  const char* sql = "SELECT ?1 IS NULL";
  sqlite3_stmt* first = nullptr;
  {
    auto st = c.Prepare(sql);
    ASSERT_TRUE(st);
    first = st->Handle();
    ASSERT_TRUE(st->Bind(1, 5));
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int64(0), 0);
    // Left mid-result on purpose: the release must reset it.
  }
  {
    auto st = c.Prepare(sql);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Handle(), first);
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int64(0), 1) << "bindings were not cleared on release";

    // The same text open twice at once needs a second statement.
    auto nested = c.Prepare(sql);
    ASSERT_TRUE(nested);
    EXPECT_NE(nested->Handle(), first);
  }
  auto again = c.Prepare(sql);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Handle(), first);

  // A finished statement takes new bindings without an explicit Reset.
  ASSERT_TRUE(c.Exec("CREATE TABLE t(x)"));
  {
    auto ins = c.Prepare("INSERT INTO t VALUES (?)");
    ASSERT_TRUE(ins);
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(ins->Bind(1, i));
      ASSERT_TRUE(ins->Exec()) << i;
    }
  }
  EXPECT_EQ(QueryText(c, "SELECT group_concat(x) FROM t"), "0,1,2");

  // Moving a connection keeps its cache and the handles borrowed from it.
  sqlite3_stmt* held = again->Handle();
  Conn moved = std::move(c);
  ASSERT_TRUE(*again->Step());
  *again = sq::Stmt();
  auto after_move = moved.Prepare(sql);
  ASSERT_TRUE(after_move);
  EXPECT_EQ(after_move->Handle(), held);
  *after_move = sq::Stmt();

  ASSERT_TRUE(moved.Close());
  EXPECT_FALSE(moved.IsOpen());
  EXPECT_FALSE(moved.Prepare(sql));
  EXPECT_TRUE(moved.Close());
}

TEST_F(SqliteTest, CacheDropsIdleTextsAtItsLimit) {
  Conn c = MustOpen(":memory:");
  auto held = c.Prepare("SELECT 'held'");
  ASSERT_TRUE(held);
  for (size_t i = 0; i < 3 * Conn::kMaxCachedTexts; ++i) {
    auto st = c.Prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(st) << i;
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int64(0), static_cast<int64_t>(i));
    EXPECT_LE(c.CachedTexts(), Conn::kMaxCachedTexts);
  }
  // A borrowed statement survives every eviction.
  ASSERT_TRUE(*held->Step());
  EXPECT_EQ(held->Text(0), "held");
}

TEST_F(SqliteTest, PrepareRefusesBadText) {
  Conn c = MustOpen(":memory:");
  auto syntax = c.Prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().Message(), "sqlite: prepare \"SELEC 1\": near \"SELEC\": syntax error");
  EXPECT_EQ(syntax.error().As<sq::SqliteError>()->code, SQLITE_ERROR);

  auto two = c.Prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().Message().find("more than one statement"), std::string::npos);

  // Trailing blanks, semicolons and comments are not a second statement.
  EXPECT_TRUE(c.Prepare("SELECT 1; -- why\n"));
  EXPECT_FALSE(c.Prepare("  "));
}

TEST_F(SqliteTest, BindAndColumnRoundTrip) {
  Conn c = MustOpen(":memory:");
  ASSERT_TRUE(c.Exec("CREATE TABLE t(i INTEGER, d REAL, s TEXT, b BLOB, n, e BLOB, f INTEGER, o, p)"));
  const std::string text("a\0b\xc3\xa9", 5);
  const std::vector<uint8_t> blob = {0, 1, 0, 255, 0};
  std::optional<std::string> none;
  std::optional<int64_t> some = 7;
  {
    auto st = c.Prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->BindAll(INT64_MIN, 0.1, text, blob, nullptr, std::vector<uint8_t>{}, true, none, some));
    ASSERT_TRUE(st->Exec());
  }
  EXPECT_EQ(c.Changes(), 1);
  EXPECT_EQ(c.LastInsertRowid(), 1);

  auto st = c.Prepare("SELECT i, d, s, b, n, e, f, o, p, typeof(e), typeof(b) FROM t");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->ColumnCount(), 11);
  EXPECT_EQ(st->ColumnName(2), "s");
  EXPECT_EQ(st->Int64(0), INT64_MIN);
  EXPECT_EQ(st->Double(1), 0.1);
  EXPECT_EQ(st->Text(2), text);
  EXPECT_EQ(st->TextView(2).size(), 5u);
  EXPECT_EQ(st->Blob(3), blob);
  EXPECT_EQ(st->BlobView(3).size(), blob.size());
  EXPECT_TRUE(st->IsNull(4));
  EXPECT_FALSE(st->IsNull(5));
  EXPECT_TRUE(st->Blob(5).empty());
  EXPECT_TRUE(st->Bool(6));
  EXPECT_TRUE(st->IsNull(7));
  EXPECT_EQ(st->Int64(8), 7);
  EXPECT_EQ(st->Text(9), "blob");  // an empty blob stays a blob, not NULL
  EXPECT_EQ(st->Text(10), "blob");
  using sq::ColumnType;
  EXPECT_EQ(st->Type(0), ColumnType::Integer);
  EXPECT_EQ(st->Type(1), ColumnType::Float);
  EXPECT_EQ(st->Type(2), ColumnType::Text);
  EXPECT_EQ(st->Type(3), ColumnType::Blob);
  EXPECT_EQ(st->Type(4), ColumnType::Null);
  EXPECT_FALSE(*st->Step());
  EXPECT_EQ(sq::Stmt().Type(0), ColumnType::Null);

  auto times = c.Prepare("SELECT '2026-12-15T17:36:06.5Z', '2026-12-15T17:36:06Z', 'yesterday'");
  ASSERT_TRUE(times);
  ASSERT_TRUE(*times->Step());
  auto t = times->Time(0);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(*t, zar::base::ParseRfc3339("2026-12-15T17:36:06.5Z").value());
  EXPECT_EQ(times->Time(1).value(), zar::base::Time::Date(2026, 12, 15, 17, 36, 6));
  EXPECT_FALSE(times->Time(2).has_value());

  auto bad = c.Prepare("SELECT ?");
  ASSERT_TRUE(bad);
  auto range = bad->Bind(2, 1);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().As<sq::SqliteError>()->code, SQLITE_RANGE);
  EXPECT_FALSE(sq::Stmt().Step());
}

TEST_F(SqliteTest, UniqueViolationCarriesCodes) {
  Conn c = MustOpen(":memory:");
  ASSERT_TRUE(c.Exec("CREATE TABLE t(name TEXT UNIQUE)"));
  ASSERT_TRUE(c.Run("INSERT INTO t VALUES (?)", "a"));
  auto st = c.Run("INSERT INTO t VALUES (?)", "a");
  ASSERT_FALSE(st);
  const auto* p = st.error().As<sq::SqliteError>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, SQLITE_CONSTRAINT);
  EXPECT_EQ(p->extended_code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(st.error().Message(), "sqlite: step: UNIQUE constraint failed: t.name");
  // The payload stays reachable through the caller's context.
  zar::Error wrapped = zar::Wrap(st.error(), "tags: add");
  EXPECT_TRUE(sq::IsConstraint(wrapped));
  EXPECT_TRUE(sq::IsUniqueViolation(wrapped));
  EXPECT_FALSE(sq::IsBusy(wrapped));
  EXPECT_FALSE(sq::IsConstraint(zar::Error("other")));

  // After the failure the cached statement works again.
  EXPECT_TRUE(c.Run("INSERT INTO t VALUES (?)", "b"));
}

TEST_F(SqliteTest, TxCommitsOrRollsBack) {
  Conn c = MustOpen(Path());
  ASSERT_TRUE(c.Exec("CREATE TABLE t(x)"));
  {
    auto tx = sq::Tx::Begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.Run("INSERT INTO t VALUES (1)"));
  }  // rolled back here
  EXPECT_EQ(QueryText(c, "SELECT count(*) FROM t"), "0");
  {
    auto tx = sq::Tx::Begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.Run("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Commit());
  }
  EXPECT_EQ(QueryText(c, "SELECT group_concat(x) FROM t"), "2");

  // IMMEDIATE takes the write lock up front: a second writer is told it is busy.
  Conn other = MustOpen(Path(), {.busy_timeout_ms = 0});
  auto tx = sq::Tx::Begin(c);
  ASSERT_TRUE(tx);
  auto busy = sq::Tx::Begin(other);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(sq::IsBusy(busy.error())) << busy.error().Message();
}

// Commits made with the setting lowered keep their rows; the connection has its own
// setting back afterwards, and a lowering refused inside a transaction puts nothing back.
TEST_F(SqliteTest, LoweredSyncPutsTheSettingBackAndTheLogSyncs) {
  Conn c = MustOpen(Path());
  ASSERT_TRUE(c.Exec("PRAGMA synchronous=FULL; CREATE TABLE t(x)"));
  {
    sq::LoweredSync lowered(c);
    ASSERT_TRUE(lowered.Lower("NORMAL"));
    EXPECT_EQ(QueryText(c, "PRAGMA synchronous"), "1");
    auto tx = sq::Tx::Begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.Run("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->Commit());
    ASSERT_TRUE(c.SyncLog());
  }
  EXPECT_EQ(QueryText(c, "PRAGMA synchronous"), "2");
  {
    auto tx = sq::Tx::Begin(c);
    ASSERT_TRUE(tx);
    sq::LoweredSync lowered(c);
    EXPECT_FALSE(lowered.Lower("OFF"));
  }
  EXPECT_EQ(QueryText(c, "PRAGMA synchronous"), "2");
  Conn other = MustOpen(Path());
  EXPECT_EQ(QueryText(other, "SELECT group_concat(x) FROM t"), "1");

  // Without a log (a rollback journal between writes, or memory) there is nothing to sync.
  Conn journal = MustOpen(Path("journal.db"), {.wal = false});
  ASSERT_TRUE(journal.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  EXPECT_TRUE(journal.SyncLog());
  Conn mem = MustOpen(":memory:");
  EXPECT_TRUE(mem.SyncLog());
  ASSERT_TRUE(mem.Close());
  EXPECT_FALSE(mem.SyncLog());
}

// A checkpoint copies back into the database file what no read still needs, and never
// waits for a read that needs more: the file grows by the rows only once that read ends.
TEST_F(SqliteTest, CheckpointLogCopiesWhatNoReadNeedsWithoutWaiting) {
  Conn writer = MustOpen(Path());
  ASSERT_TRUE(writer.Exec("CREATE TABLE t(x)"));
  ASSERT_TRUE(writer.CheckpointLog());
  auto file_size = [&] { return std::filesystem::file_size(Path()); };
  const auto empty = file_size();
  Conn reader = MustOpen(Path());
  {
    auto snap = sq::ReadTx::Begin(reader);
    ASSERT_TRUE(snap);
    EXPECT_EQ(QueryText(reader, "SELECT count(*) FROM t"), "0");
    ASSERT_TRUE(writer.Exec("INSERT INTO t VALUES (zeroblob(200000))"));
    ASSERT_TRUE(writer.CheckpointLog());
    EXPECT_EQ(file_size(), empty);
  }
  ASSERT_TRUE(writer.CheckpointLog());
  EXPECT_GT(file_size(), empty + 150000);
  ASSERT_TRUE(writer.Close());
  EXPECT_FALSE(writer.CheckpointLog());
}

TEST_F(SqliteTest, ReadTxHoldsOneSnapshotUntilItEnds) {
  Conn writer = MustOpen(Path());
  ASSERT_TRUE(writer.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  Conn reader = MustOpen(Path());
  {
    auto snap = sq::ReadTx::Begin(reader);
    ASSERT_TRUE(snap);
    EXPECT_EQ(QueryText(reader, "SELECT count(*) FROM t"), "1");
    ASSERT_TRUE(writer.Run("INSERT INTO t VALUES (2)"));
    EXPECT_EQ(QueryText(reader, "SELECT count(*) FROM t"), "1");
  }
  EXPECT_EQ(QueryText(reader, "SELECT count(*) FROM t"), "2");
}

// Polls until done() holds; false after a deadline no loaded machine comes near.
template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(SqliteTest, CommitMarksChangeWithEveryCommitFromAnywhere) {
  Conn writer = MustOpen(Path());
  ASSERT_TRUE(writer.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  Conn reader = MustOpen(Path(), {.mode = sq::OpenMode::ReadOnly});
  auto before = reader.ReadCommitMark();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(reader.ReadCommitMark(), before);  // reads change nothing
  EXPECT_EQ(QueryText(reader, "SELECT count(*) FROM t"), "1");
  EXPECT_EQ(reader.ReadCommitMark(), before);

  // An update that leaves the log and the table the same size still moves the mark.
  ASSERT_TRUE(writer.Run("UPDATE t SET x = 2"));
  auto updated = reader.ReadCommitMark();
  ASSERT_TRUE(updated.has_value());
  EXPECT_NE(updated, before);
  ASSERT_TRUE(writer.Run("UPDATE t SET x = 1"));
  EXPECT_NE(reader.ReadCommitMark(), updated);

  // A commit of another process, and one after the log was checkpointed and restarted.
  auto mark = reader.ReadCommitMark();
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    auto c = Conn::Open(Path());
    bool ok = c && c->Exec("INSERT INTO t VALUES (3)");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(reader.ReadCommitMark(), mark);
  mark = reader.ReadCommitMark();
  ASSERT_TRUE(writer.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  ASSERT_TRUE(writer.Run("UPDATE t SET x = 1"));
  EXPECT_NE(reader.ReadCommitMark(), mark);
  EXPECT_EQ(QueryText(reader, "SELECT count(*) FROM t"), "2");

  // No log index to read: nothing to compare.
  Conn mem = MustOpen(":memory:");
  EXPECT_FALSE(mem.ReadCommitMark().has_value());
  Conn rollback = MustOpen(Path("rollback.db"), {.wal = false});
  ASSERT_TRUE(rollback.Exec("CREATE TABLE t(x)"));
  EXPECT_FALSE(rollback.ReadCommitMark().has_value());
  EXPECT_FALSE(std::filesystem::exists(Path("rollback.db-shm")));
}

// With a log bound, a reader's snapshot holds back only the frames it still needs: the
// writer's commits never wait for it (a wait would be the 30 s busy timeout per
// commit, or for ever with the reader on this thread), not even past the cap, and the
// commits after it ends start the log over and cut its file back to the cap.
TEST_F(SqliteTest, BoundedLogNeverWaitsForReadersAndShrinksAfterThem) {
  constexpr int64_t kLimit = int64_t{1} << 20;
  constexpr int64_t kCap = sq::kWalCapTimesLimit * kLimit;
  OpenOptions opts;
  opts.wal_limit_bytes = kLimit;
  Conn writer = MustOpen(Path(), opts);
  ASSERT_TRUE(writer.Exec("CREATE TABLE t(n INTEGER PRIMARY KEY, b BLOB)"));
  Conn reader = MustOpen(Path());
  const std::string wal = Path() + "-wal";
  auto commit = [&](int i) {
    ASSERT_TRUE(writer.Run("INSERT OR REPLACE INTO t VALUES (?, randomblob(256 * 1024))", i % 2));
  };
  {
    auto snap = sq::ReadTx::Begin(reader);
    ASSERT_TRUE(snap);
    EXPECT_EQ(QueryText(reader, "SELECT count(*) FROM t"), "0");
    for (int i = 0; i < 24; i++) commit(i);
    EXPECT_GT(std::filesystem::file_size(wal), static_cast<uintmax_t>(kCap));
    EXPECT_EQ(QueryText(reader, "SELECT count(*) FROM t"), "0");
  }
  for (int i = 0; i < 6; i++) commit(i);
  EXPECT_LE(std::filesystem::file_size(wal), static_cast<uintmax_t>(kCap + (512 << 10)));
  EXPECT_EQ(QueryText(reader, "SELECT count(*) FROM t"), "2");
}

// Commits coming one after another, each too short to wait for anything: past the
// bound the log is copied back beside them, and it never grows past the cap by more
// than the commit that reached it, since that commit waits for the copy to catch up.
TEST_F(SqliteTest, BoundedLogIsCopiedBesideTheWriterAndStaysUnderItsCap) {
  constexpr int64_t kLimit = int64_t{256} << 10;
  constexpr int64_t kCap = sq::kWalCapTimesLimit * kLimit;
  constexpr int64_t kCommit = int64_t{64} << 10;
  OpenOptions opts;
  opts.wal_limit_bytes = kLimit;
  Conn writer = MustOpen(Path(), opts);
  ASSERT_TRUE(writer.Exec("CREATE TABLE t(n INTEGER PRIMARY KEY, b BLOB)"));
  ASSERT_TRUE(writer.CheckpointLog());
  const std::string wal = Path() + "-wal";
  const auto empty = std::filesystem::file_size(Path());
  int i = 0;
  auto commit = [&] {
    ASSERT_TRUE(writer.Run("INSERT OR REPLACE INTO t VALUES (?, randomblob(?))", i % 8, kCommit));
    i++;
  };
  // Past the bound, below the cap: nothing more is committed, and yet the rows reach
  // the database file.
  while (std::filesystem::file_size(wal) < static_cast<uintmax_t>(kLimit + kCommit)) commit();
  EXPECT_TRUE(Eventually([&] { return std::filesystem::file_size(Path()) > empty + 3 * kCommit; }));
  uintmax_t longest = 0;
  for (int n = 0; n < 400; n++) {
    commit();
    longest = std::max(longest, std::filesystem::file_size(wal));
  }
  EXPECT_LE(longest, static_cast<uintmax_t>(kCap + 2 * kCommit));
  EXPECT_GT(longest, static_cast<uintmax_t>(kLimit));
  Conn reader = MustOpen(Path());
  EXPECT_EQ(QueryText(reader, "SELECT count(*) FROM t"), "8");
}

// One commit far longer than the bound (a copy of thousands of files indexed at once)
// leaves no log of its length behind once nobody reads it, though no commit follows:
// past the cap when the commit ends, below it soon after.
TEST_F(SqliteTest, BoundedLogIsCutBackAfterOneLongCommit) {
  constexpr int64_t kLimit = int64_t{1} << 20;
  struct Case {
    int blobs;  // of 256 KiB each
    bool waits;
  };
  for (Case k : {Case{16, true}, Case{10, false}}) {
    SCOPED_TRACE(k.blobs);
    const std::string path = Path(k.waits ? "waits.db" : "beside.db");
    OpenOptions opts;
    opts.wal_limit_bytes = kLimit;
    Conn writer = MustOpen(path, opts);
    ASSERT_TRUE(writer.Exec("CREATE TABLE t(n INTEGER PRIMARY KEY, b BLOB)"));
    ASSERT_TRUE(writer.Exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < k.blobs; i++) {
      ASSERT_TRUE(writer.Run("INSERT INTO t VALUES (?, randomblob(256 * 1024))", i));
    }
    ASSERT_TRUE(writer.Exec("COMMIT"));
    auto cut = [&] { return std::filesystem::file_size(path + "-wal") <= static_cast<uintmax_t>(kLimit); };
    if (k.waits) {
      EXPECT_TRUE(cut());
    } else {
      EXPECT_TRUE(Eventually(cut));
    }
    Conn reader = MustOpen(path);
    EXPECT_EQ(QueryText(reader, "SELECT count(*) FROM t"), std::to_string(k.blobs));
  }
}

// Closing while a copy of the log is under way waits for it: the writer is then the
// last connection, which copies the rest and removes the log, and every row is there.
TEST_F(SqliteTest, BoundedLogCloseDuringACopyIsClean) {
  OpenOptions opts;
  opts.wal_limit_bytes = int64_t{256} << 10;
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    {
      Conn writer = MustOpen(Path(), opts);
      ASSERT_TRUE(writer.Exec("CREATE TABLE IF NOT EXISTS t(n INTEGER PRIMARY KEY, b BLOB)"));
      ASSERT_TRUE(writer.Run("INSERT INTO t VALUES (?, randomblob(512 * 1024))", round));
      ASSERT_TRUE(writer.Close());
    }
    EXPECT_FALSE(std::filesystem::exists(Path() + "-wal"));
    Conn reader = MustOpen(Path());
    EXPECT_EQ(QueryText(reader, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(QueryText(reader, "SELECT count(*) FROM t"), std::to_string(round + 1));
  }
}

// The rows of t that the database file itself holds, the log left out; nothing while
// the file is between two states of a copy.
std::optional<int> rowsInFileAlone(const std::string& path) {
  sqlite3* db = nullptr;
  const std::string uri = "file:" + path + "?immutable=1";
  std::optional<int> rows;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      rows = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

// A copy asked for before the log reaches its bound (by a writer with its last commits
// to make) brings the whole commits into the database file and nothing of a transaction
// still open, however much of it the log already holds; the close after it copies the
// rest and leaves the same rows, a sound file and no log.
TEST_F(SqliteTest, BoundedLogCopyAskedEarlyTakesWholeCommitsOnly) {
  OpenOptions opts;
  opts.wal_limit_bytes = int64_t{64} << 20;
  Conn writer = MustOpen(Path(), opts);
  EXPECT_FALSE(MustOpen(Path("plain.db")).AskLogCopy());
  ASSERT_TRUE(writer.Exec("CREATE TABLE t(n INTEGER PRIMARY KEY, b BLOB)"));
  ASSERT_TRUE(writer.CheckpointLog());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(writer.Run("INSERT INTO t VALUES (?, randomblob(64 * 1024))", i));
  EXPECT_EQ(rowsInFileAlone(Path()), 0);
  // A page cache of a few pages spills the open transaction's rows into the log.
  ASSERT_TRUE(writer.Exec("PRAGMA cache_size=4"));
  ASSERT_TRUE(writer.Exec("BEGIN IMMEDIATE"));
  for (int i = 3; i < 40; i++) ASSERT_TRUE(writer.Run("INSERT INTO t VALUES (?, randomblob(64 * 1024))", i));
  ASSERT_GT(std::filesystem::file_size(Path() + "-wal"), static_cast<uintmax_t>(40 * 64 * 1024));
  ASSERT_TRUE(writer.AskLogCopy());
  EXPECT_TRUE(Eventually([&] { return rowsInFileAlone(Path()) == 3; }));
  ASSERT_TRUE(writer.Exec("COMMIT"));
  EXPECT_EQ(rowsInFileAlone(Path()), 3);
  ASSERT_TRUE(writer.Close());
  EXPECT_FALSE(std::filesystem::exists(Path() + "-wal"));
  Conn reader = MustOpen(Path());
  EXPECT_EQ(QueryText(reader, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryText(reader, "SELECT count(*) FROM t"), "40");
}

// A writer killed while its log is copied back (in the middle of a copy or not) loses
// no commit: the next open finds every committed row and a sound file.
TEST_F(SqliteTest, BoundedLogKeepsEveryCommitOfAWriterKilledWhileItIsCopied) {
  OpenOptions opts;
  opts.wal_limit_bytes = int64_t{256} << 10;
  {
    Conn c = MustOpen(Path(), opts);
    ASSERT_TRUE(c.Exec("CREATE TABLE t(n INTEGER PRIMARY KEY, b BLOB)"));
  }
  // Each commit writes the next row; those the killed child committed are 0..n, none
  // missing.
  auto r = zar::testing::KillChildAt([&](const std::function<void()>& reached) {
    auto c = Conn::Open(Path(), opts);
    if (!c) ::_exit(1);
    for (int i = 0;; i++) {
      if (!c->Run("INSERT INTO t VALUES (?, randomblob(96 * 1024))", i)) ::_exit(2);
      if (i == 40) reached();
    }
  });
  ASSERT_TRUE(r.reached && r.killed) << r.Describe();
  Conn c = MustOpen(Path(), opts);
  EXPECT_EQ(QueryText(c, "PRAGMA integrity_check"), "ok");
  EXPECT_GE(std::stoi(QueryText(c, "SELECT count(*) FROM t")), 41);
  EXPECT_EQ(QueryText(c, "SELECT count(*) = max(n) + 1 FROM t"), "1");
}

// Rows in turn, with misses between them: a failed reopen aborts SQLite's handle, and
// the next read must not inherit that.
TEST_F(SqliteTest, BlobReaderReadsValuesByRowidAndTellsMissesFromFailures) {
  Conn c = MustOpen(Path());
  ASSERT_TRUE(c.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"));
  const std::string big(300000, 'q');
  ASSERT_TRUE(c.Run("INSERT INTO t VALUES (1, 'abc'), (2, NULL), (3, x'00ff41'), (4, 7)"));
  ASSERT_TRUE(c.Run("INSERT INTO t VALUES (5, ?)", big));
  sq::BlobReader r(c, "t", "v");
  std::string out;
  struct Case {
    int64_t rowid;
    bool found;
    std::string value;
  };
  const Case cases[] = {{1, true, "abc"},  {9, false, ""},  {3, true, std::string("\0\xff" "A", 3)},
                        {2, false, ""},    {5, true, big},  {4, false, ""},
                        {1, true, "abc"}};
  for (const Case& k : cases) {
    auto got = r.Read(k.rowid, out);
    ASSERT_TRUE(got) << k.rowid << ": " << got.error().Message();
    EXPECT_EQ(*got, k.found) << k.rowid;
    if (k.found) {
      EXPECT_EQ(out, k.value) << k.rowid;
    }
  }
  // Pieces of a value opened once, and none beyond its end.
  auto size = r.Open(5);
  ASSERT_TRUE(size && *size) << (size ? "" : size.error().Message());
  EXPECT_EQ(**size, big.size());
  ASSERT_TRUE(r.ReadAt(299990, 10, out));
  EXPECT_EQ(out, std::string(10, 'q'));
  ASSERT_TRUE(r.ReadAt(0, 0, out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(r.ReadAt(299990, 11, out));
  EXPECT_FALSE(r.ReadAt(300001, 0, out));
  auto none = r.Open(9);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(r.ReadAt(0, 1, out));  // nothing open after a miss
  sq::BlobReader missing(c, "nope", "v");
  auto bad = missing.Read(1, out);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("nope"), std::string::npos) << bad.error().Message();
}

TEST_F(SqliteTest, Int64sAggregateGathersAGroupInOrder) {
  Conn c = MustOpen(Path());
  ASSERT_TRUE(sq::CreateInt64sAggregate(c));
  ASSERT_TRUE(sq::CreateInt64sAggregate(c));  // again: nothing changes
  auto all = [&](const std::string& sql) {
    std::vector<std::vector<int64_t>> out;
    auto st = c.Prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    while (st && st->Step().value_or(false)) out.push_back(sq::Int64sOf(st->BlobView(0)));
    return out;
  };
  using Groups = std::vector<std::vector<int64_t>>;
  EXPECT_EQ(all("SELECT zar_int64s(value) FROM json_each('[3, -1, 9223372036854775807, 0]')"),
            (Groups{{3, -1, INT64_MAX, 0}}));
  EXPECT_EQ(all("SELECT zar_int64s(value) FROM json_each('[]')"), (Groups{{}}));
  EXPECT_EQ(all("SELECT zar_int64s(value) FROM json_each('[1, 2, 3, 4, 5]') GROUP BY value % 2 ORDER BY value % 2"),
            (Groups{{2, 4}, {1, 3, 5}}));
  // Groups far longer than the first buffer, which grows many times over for each.
  std::vector<int64_t> odd, even;
  for (int64_t v = 1; v <= 5000; ++v) (v % 2 ? odd : even).push_back(v * 7);
  EXPECT_EQ(all("WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 5000)\n"
                "SELECT zar_int64s(v * 7) FROM n GROUP BY v % 2 ORDER BY v % 2"),
            (Groups{even, odd}));
  // A statement reset before its last group frees what the others gathered.
  auto st = c.Prepare("SELECT zar_int64s(value) FROM json_each('[1, 2, 3]') GROUP BY value");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(sq::Int64sOf(st->BlobView(0)), (std::vector<int64_t>{1}));
  st->Reset();
}

// zar_in_sorted keeps the rows of a walk that are in a bound set; a set that is not
// bound through BindSortedInt64s (a number, a text, a parameter left unbound) is an error
// rather than memory read.
TEST_F(SqliteTest, InSortedTestsMembershipOfABoundSetOnly) {
  Conn c = MustOpen(Path());
  const std::vector<int64_t> ids{-7, 0, 3, 4, 10, INT64_MAX};
  auto kept = [&](std::string_view values) {
    auto st = c.Prepare(std::string("SELECT value FROM json_each('") + std::string(values) +
                        "') WHERE zar_in_sorted(?1, value) ORDER BY key");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(sq::BindSortedInt64s(*st, 1, ids));
    std::vector<int64_t> out;
    while (st && st->Step().value_or(false)) out.push_back(st->Int64(0));
    return out;
  };
  EXPECT_EQ(kept("[10, 2, 3, -7, 11, 9223372036854775807, 0, 5]"),
            (std::vector<int64_t>{10, 3, -7, INT64_MAX, 0}));
  EXPECT_EQ(kept("[]"), (std::vector<int64_t>{}));
  {
    // The same statement run again after its bindings were cleared by a reset.
    auto st = c.Prepare("SELECT zar_in_sorted(?1, 3)");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(sq::BindSortedInt64s(*st, 1, ids));
    ASSERT_TRUE(st->Step().value_or(false));
    EXPECT_EQ(st->Int64(0), 1);
    st->Reset();
    EXPECT_FALSE(st->Step().has_value());
  }
  for (const char* sql : {"SELECT zar_in_sorted(3, 3)", "SELECT zar_in_sorted('x', 3)", "SELECT zar_in_sorted(?1, 3)"}) {
    SCOPED_TRACE(sql);
    auto st = c.Prepare(sql);
    ASSERT_TRUE(st.has_value());
    auto row = st->Step();
    ASSERT_FALSE(row.has_value());
    EXPECT_NE(row.error().Message().find("zar_in_sorted"), std::string::npos) << row.error().Message();
  }
}

TEST_F(SqliteTest, UserVersionAndLikeEscape) {
  Conn c = MustOpen(Path());
  EXPECT_EQ(*c.UserVersion(), 0);
  ASSERT_TRUE(c.SetUserVersion(42));
  EXPECT_EQ(*c.UserVersion(), 42);

  struct Case {
    const char* in;
    const char* out;
  };
  for (auto [in, out] : {Case{"plain", "plain"}, Case{"50%", "50\\%"}, Case{"a_b", "a\\_b"},
                         Case{"c:\\x", "c:\\\\x"}, Case{"", ""}}) {
    EXPECT_EQ(sq::LikeEscape(in), out);
  }
  ASSERT_TRUE(c.Exec("CREATE TABLE t(s); INSERT INTO t VALUES ('50% off'), ('500 off'), ('a_b'), ('axb')"));
  auto count = [&](std::string_view needle) {
    auto st = c.Prepare("SELECT count(*) FROM t WHERE s LIKE ? ESCAPE '\\'");
    EXPECT_TRUE(st && st->BindAll("%" + sq::LikeEscape(needle) + "%"));
    EXPECT_TRUE(*st->Step());
    return st->Int64(0);
  };
  EXPECT_EQ(count("50%"), 1);
  EXPECT_EQ(count("a_b"), 1);
}

TEST_F(SqliteTest, Fts5TokenizersAreAvailable) {
  Conn c = MustOpen(Path());
  ASSERT_TRUE(sq::CheckFts5(c)) << sq::CheckFts5(c).error().Message();
  // The probes leave nothing behind and also run on a read-only connection (temp schema).
  EXPECT_EQ(QueryText(c, "SELECT count(*) FROM sqlite_temp_master"), "0");
  Conn ro = MustOpen(Path(), {.mode = sq::OpenMode::ReadOnly});
  auto st = sq::CheckFts5(ro);
  EXPECT_TRUE(st) << st.error().Message();
}

TEST_F(SqliteTest, VectorExtensionNearestNeighbour) {
  auto path = sq::VectorExtensionPath();
  ASSERT_TRUE(path);
  ASSERT_TRUE(std::filesystem::exists(*path)) << *path << " is missing: the build copies vec0.so into bin/";

  Conn c = MustOpen(Path(), {.vectors = true});
  ASSERT_TRUE(c.Exec("CREATE VIRTUAL TABLE v USING vec0(embedding float[4])"));
  const std::vector<std::array<float, 4>> vectors = {
      {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0.9f, 0.1f, 0, 0}};
  for (size_t i = 0; i < vectors.size(); i++) {
    auto st = c.Prepare("INSERT INTO v(rowid, embedding) VALUES (?, ?)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->BindAll(int64_t(i + 1), std::as_bytes(std::span(vectors[i]))));
    ASSERT_TRUE(st->Exec()) << i;
  }
  const std::array<float, 4> query = {0, 0.2f, 0.9f, 0};
  auto st = c.Prepare("SELECT rowid, distance FROM v WHERE embedding MATCH ? AND k = ? ORDER BY distance");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->BindAll(std::as_bytes(std::span(query)), 2));
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int64(0), 3);
  double d0 = st->Double(1);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int64(0), 2);
  EXPECT_LT(d0, st->Double(1));
  EXPECT_FALSE(*st->Step());

  // SQL cannot load extensions once the connection is open.
  auto load = c.Exec("SELECT load_extension('" + *path + "')");
  EXPECT_FALSE(load);

  std::string absent = dir_ + "/nowhere/vec0.so";
  auto missing = Conn::Open(":memory:", {.vectors = true, .vector_extension = absent});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find(absent), std::string::npos) << missing.error().Message();
}

TEST_F(SqliteTest, PoolReadersSeeCommittedStateWhileOneWrites) {
  auto pool = sq::Pool::Open(Path(), {.readers = 3});
  ASSERT_TRUE(pool) << pool.error().Message();
  {
    auto w = (*pool)->Write();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Exec("CREATE TABLE IF NOT EXISTS t(x INTEGER)"));
  }

  constexpr int kCommits = 40;
  constexpr int kReaders = 5;  // more threads than connections, so leases are waited for
  constexpr int kReadsEach = 40;
  std::atomic<int> odd_seen = 0, failures = 0;
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kCommits; i++) {
        auto w = (*pool)->Write();
        if (!w) { failures++; return; }
        auto tx = sq::Tx::Begin(**w);
        // Rows go in pairs; a reader seeing an odd count would have seen half a transaction.
        if (!tx || !(*w)->Run("INSERT INTO t VALUES (?), (?)", i, i) || !tx->Commit()) failures++;
      }
    });
    for (int r = 0; r < kReaders; r++) {
      threads.emplace_back([&] {
        for (int i = 0; i < kReadsEach; i++) {
          auto lease = (*pool)->Read();
          if (!lease) { failures++; return; }
          auto st = (*lease)->Prepare("SELECT count(*) FROM t");
          if (!st || !st->Step().value_or(false)) { failures++; continue; }
          if (st->Int64(0) % 2 != 0) odd_seen++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(odd_seen.load(), 0);
  auto r = (*pool)->Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->ReadOnly());
  auto st = (*r)->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Int64(0), 2 * kCommits);
}

// Lazy readers open on first need, each with the setup statements, never more than the
// pool's count; a read-only pool of a file that is not there fails at its first read.
TEST_F(SqliteTest, LazyPoolReadersOpenWhenFirstLeased) {
  using Lease = std::optional<sq::Pool::Lease>;
  auto missing = sq::Pool::Open(Path() + ".absent",
                                {.open = {.mode = sq::OpenMode::ReadOnly}, .readers = 2, .lazy_readers = true});
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE((*missing)->Read());

  auto opened = sq::Pool::Open(Path(), {.readers = 2, .lazy_readers = true, .reader_setup = "PRAGMA cache_size=-777"});
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<sq::Pool> pool = *opened;
  {
    auto w = pool->Write();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  }
  auto cacheSize = [](sq::Conn& c) {
    auto st = c.Prepare("PRAGMA cache_size");
    EXPECT_TRUE(st && *st->Step());
    return st ? st->Int64(0) : 0;
  };
  Lease a(*pool->Read());
  Lease b(*pool->Read(std::chrono::milliseconds(0)));
  ASSERT_TRUE(a && b);
  EXPECT_NE(&**a, &**b);
  EXPECT_EQ(cacheSize(**a), -777);
  EXPECT_EQ(cacheSize(**b), -777);
  auto c = pool->Read(std::chrono::milliseconds(5));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(sq::ErrPoolTimeout));
  // A reader given back is handed out again rather than a new one opened.
  sq::Conn* first = &**a;
  a.reset();
  Lease again(*pool->Read(std::chrono::milliseconds(0)));
  EXPECT_EQ(&**again, first);
  auto st = (*again)->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Int64(0), 1);
  *st = sq::Stmt();
  again.reset();
  b.reset();
  pool->Close();
  EXPECT_TRUE(pool->Read().error().Is(sq::ErrPoolClosed));
}

TEST_F(SqliteTest, PoolLeasesTimeOutAndOutliveClose) {
  using Lease = std::optional<sq::Pool::Lease>;
  auto opened = sq::Pool::Open(Path(), {.readers = 1});
  ASSERT_TRUE(opened);
  std::shared_ptr<sq::Pool> pool = *opened;
  auto take = [](zar::Result<sq::Pool::Lease> r) {
    EXPECT_TRUE(r) << r.error().Message();
    return r ? Lease(std::move(*r)) : Lease();
  };

  Lease w = take(pool->Write());
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Exec("CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES (1)"));
  auto w2 = pool->Write(std::chrono::milliseconds(5));
  ASSERT_FALSE(w2);
  EXPECT_TRUE(w2.error().Is(sq::ErrPoolTimeout));
  w.reset();  // gives the writer back, rolling back the transaction it left open

  Lease r = take(pool->Read());
  ASSERT_TRUE(r);
  auto r2 = pool->Read(std::chrono::milliseconds(5));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(sq::ErrPoolTimeout));

  // A waiting reader is handed the connection when the holder lets go.
  std::atomic<bool> waiting = false;
  std::jthread waiter([&] {
    waiting = true;
    auto got = pool->Read();
    ASSERT_TRUE(got);
    auto st = (*got)->Prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(st && *st->Step());
    EXPECT_EQ(st->Int64(0), 0);
  });
  while (!waiting) std::this_thread::yield();
  r.reset();
  waiter.join();

  // The store closes its pool while a task still holds a lease.
  Lease held = take(pool->Read());
  ASSERT_TRUE(held);
  pool->Close();
  EXPECT_TRUE(pool->Read().error().Is(sq::ErrPoolClosed));
  pool.reset();
  {
    auto st = (*held)->Prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(st);
    EXPECT_TRUE(*st->Step());
  }
  held.reset();

  auto again = sq::Pool::Open(Path(), {.open = {.mode = sq::OpenMode::ReadOnly}, .readers = 1});
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Write().error().Is(sq::ErrPoolReadOnly));
}

}  // namespace
