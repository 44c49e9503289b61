// Opening an index: the parent fill runs once per file, the read-only open and what it
// says about a file of an earlier schema, the page size of new and earlier files, and
// the errors of a damaged index file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/sqlite.h"
#include "store_fixture.h"

namespace zar::files::testing {
namespace {

using base::sqlite::Conn;

// Runs sql on a connection of its own, beside the store's.
void Raw(const std::string& db, const std::string& sql) {
  auto c = Conn::Open(db);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ZAR_ASSERT_OK(c->Exec(sql));
  ZAR_ASSERT_OK(c->Close());
}

TEST_F(StoreTest, ParentFillRunsOnceAndIsRecorded) {
  ZAR_ASSERT_OK(store_->Upsert(Rec("@home/docs/a.txt")));
  EXPECT_EQ(Texts("SELECT parent FROM files"), std::vector<std::string>{"docs"});
  // A row left without its folder shows whether an open fills it again.
  Raw(db_, "UPDATE files SET parent = ''");
  Reopen();
  EXPECT_EQ(Texts("SELECT parent FROM files"), std::vector<std::string>{""});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM index_migrations WHERE id = 'files-parent-v1'"), 1);
  // A file whose record of the fill is missing (from before it was recorded) gets it.
  Raw(db_, "DELETE FROM index_migrations WHERE id = 'files-parent-v1'");
  Reopen();
  EXPECT_EQ(Texts("SELECT parent FROM files"), std::vector<std::string>{"docs"});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM index_migrations WHERE id = 'files-parent-v1'"), 1);
}

TEST_F(StoreTest, ReadOnlyOpenRefusesWritesAndTellsAnOutdatedFile) {
  ZAR_ASSERT_OK(store_->Upsert(Rec("@home/docs/a.txt")));
  ZAR_ASSERT_OK(store_->Close());
  auto ro = Store::OpenReadOnly(db_);
  ASSERT_TRUE(ro.has_value()) << ro.error().Message();
  EXPECT_TRUE((*ro)->ReadOnly());
  EXPECT_FALSE((*ro)->Outdated());
  auto got = (*ro)->GetVolume("home", "docs/a.txt");
  ASSERT_TRUE(got.has_value() && got->has_value());
  auto write = (*ro)->Upsert(Rec("@home/b.txt"));
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(write.error().Is(base::sqlite::ErrPoolReadOnly)) << write.error().Message();
  ZAR_ASSERT_OK((*ro)->Close());

  // Without a recorded migration the file is behind; a read-write open brings it up.
  Raw(db_, "DELETE FROM index_migrations WHERE id = 'files-parent-v1'");
  ro = Store::OpenReadOnly(db_);
  ASSERT_TRUE(ro.has_value()) << ro.error().Message();
  EXPECT_TRUE((*ro)->Outdated());
  ZAR_ASSERT_OK((*ro)->Close());
  Reopen();
  ZAR_ASSERT_OK(store_->Close());
  ro = Store::OpenReadOnly(db_);
  ASSERT_TRUE(ro.has_value()) << ro.error().Message();
  EXPECT_FALSE((*ro)->Outdated());
  ZAR_ASSERT_OK((*ro)->Close());

  EXPECT_FALSE(Store::OpenReadOnly(Path("db/absent.sqlite")).has_value());
  EXPECT_FALSE(std::filesystem::exists(Path("db/absent.sqlite")));
}

// A new index file gets the larger pages; one made with SQLite's default pages (every
// index from before) keeps them and is written and searched as usual.
TEST_F(StoreTest, NewIndexFilesGetLargerPagesOldOnesKeepTheirs) {
  EXPECT_EQ(Int("PRAGMA page_size"), 16384);
  ZAR_ASSERT_OK(store_->Close());
  db_ = Path("db/old.sqlite");
  Raw(db_, "CREATE TABLE made_before(x)");
  Reopen();
  EXPECT_EQ(Int("PRAGMA page_size"), 4096);
  Record rec = Rec("@home/docs/a.txt");
  rec.IndexTextOK = true;
  rec.IndexText = "alpha beta";
  ZAR_ASSERT_OK(store_->Upsert(rec));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'beta'"), 1);
}

// A new file gets its whole schema in one transaction; a file that already held a table
// gets it step by step. Both end with the same objects in the same order, the same
// recorded migrations and a current schema.
TEST_F(StoreTest, NewFileGetsTheSchemaOfAStepByStepOpen) {
  auto objects = [&] {
    return Texts("SELECT type || '|' || name || '|' || tbl_name || '|' || COALESCE(sql, '') FROM sqlite_master "
                 "WHERE name != 'made_before' ORDER BY rowid");
  };
  const std::vector<std::string> made = objects();
  const std::vector<std::string> recorded = Texts("SELECT id FROM index_migrations ORDER BY rowid");
  ZAR_ASSERT_OK(store_->Close());
  db_ = Path("db/step.sqlite");
  Raw(db_, "PRAGMA page_size = 16384; CREATE TABLE made_before(x)");
  Reopen();
  EXPECT_EQ(objects(), made);
  EXPECT_EQ(Texts("SELECT id FROM index_migrations ORDER BY rowid"), recorded);
  EXPECT_GT(made.size(), 40u);
  EXPECT_EQ(recorded.size(), 6u);
  ZAR_ASSERT_OK(store_->Close());
  auto ro = Store::OpenReadOnly(Path("db/files.sqlite"));
  ASSERT_TRUE(ro.has_value()) << ro.error().Message();
  EXPECT_FALSE((*ro)->Outdated());
  ZAR_ASSERT_OK((*ro)->Close());
}

// A file index overwritten by garbage, cut off in the middle of a page, or with a few
// bytes of one page overwritten: every open for writing names the file, says that a scan
// rebuilds it once it is gone with its -wal and -shm, and names no other file of its
// folder; a reader that never reads the damaged page is not stopped by it.
TEST_F(StoreTest, DamagedIndexNamesTheFileAndHowToRebuildIt) {
  for (int i = 0; i < 300; i++) ZAR_ASSERT_OK(store_->Upsert(Rec("@home/d/" + std::to_string(i) + ".txt")));
  ZAR_ASSERT_OK(store_->Close());
  store_.reset();
  std::string good = Path("good.sqlite");
  std::filesystem::copy_file(db_, good);
  const auto size = std::filesystem::file_size(good);
  ASSERT_GT(size, 16u * 4096);

  enum class Damage { Garbage, Truncated, PageHeader };
  struct Case {
    std::string name;
    std::string path;  // where the damaged copy goes
    Damage damage;
    std::string detail;  // what the message says before the file's name ("": whatever SQLite found)
    std::string rescan;
    bool readers_stopped;
  } cases[] = {
      {"garbage", Path("db/files.sqlite"), Damage::Garbage, "file is not a database", "run zar scan", true},
      {"truncated", Path("db/files.sqlite"), Damage::Truncated, "database disk image is malformed", "run zar scan",
       true},
      {"shard garbage", Path("volumes/photos/index.sqlite"), Damage::Garbage, "file is not a database",
       "scan its volume again", true},
      {"page header", Path("db/files.sqlite"), Damage::PageHeader, "", "run zar scan", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(std::filesystem::path(c.path).parent_path());
    std::filesystem::copy_file(good, c.path, std::filesystem::copy_options::overwrite_existing);
    switch (c.damage) {
      case Damage::Garbage: Write(c.path.substr(dir_.size() + 1), std::string(size, '\x5a')); break;
      case Damage::Truncated: std::filesystem::resize_file(c.path, size / 2 + 1000); break;
      case Damage::PageHeader: {
        // The b-tree header of the fourth page: a write's own statements may never
        // read that page, only a check of the whole file does.
        std::fstream f(c.path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(3 * 16384);
        f.write(std::string(64, '\x5a').data(), 64);
        ASSERT_TRUE(f.good());
        break;
      }
    }
    std::string name = base::Base(c.path);
    std::string want = " (damaged database file \"" + c.path +
                       "\"; a scan rebuilds this file index: remove it together with " + name + "-wal and " + name +
                       "-shm beside it, then " + c.rescan + ")";
    for (bool read_only : {false, true}) {
      auto s = read_only ? Store::OpenReadOnly(c.path) : Store::Open(c.path);
      if (read_only && !c.readers_stopped) {
        ASSERT_TRUE(s.has_value()) << s.error().Message();
        ZAR_ASSERT_OK((*s)->Close());
        continue;
      }
      ASSERT_FALSE(s.has_value()) << read_only;
      EXPECT_TRUE(base::sqlite::IsDamaged(s.error())) << s.error().Message();
      EXPECT_TRUE(s.error().Message().ends_with(c.detail + want)) << s.error().Message();
    }
  }
}

// A writer opened with its check beside its first reads, over an index with one page
// header overwritten (which a write's own statements never read): it reads on, but its
// write fails with the error an open that checks first gives, its verdict is that
// error, the reads after it refuse too, and the file is left byte for byte as it was.
TEST_F(StoreTest, CheckBesideTheFirstWriteRefusesTheWriteOfADamagedIndex) {
  for (int i = 0; i < 300; i++) ZAR_ASSERT_OK(store_->Upsert(Rec("@home/d/" + std::to_string(i) + ".txt")));
  ZAR_ASSERT_OK(store_->Close());
  store_.reset();
  {
    std::fstream f(db_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3 * 16384);
    f.write(std::string(64, '\x5a').data(), 64);
    ASSERT_TRUE(f.good());
  }
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string damaged = read(db_);
  auto first = Store::Open(db_);
  ASSERT_FALSE(first.has_value());
  const std::string want = first.error().Message();

  auto s = Store::Open(db_, IndexCheck::BesideFirstWrite);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Status wrote = (*s)->Upsert(Rec("@home/new.txt"));
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(base::sqlite::IsDamaged(wrote.error()));
  EXPECT_EQ(wrote.error().Message(), want);
  Status checked = (*s)->Checked();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().Message(), want);
  auto after = (*s)->CountFiles();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), want);
  ZAR_ASSERT_OK((*s)->Close());
  EXPECT_EQ(read(db_), damaged);
  EXPECT_FALSE(std::filesystem::exists(db_ + "-wal") && std::filesystem::file_size(db_ + "-wal") > 0);

  // A sound file: the verdict lets the write through, and what it wrote is read back.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_ + suffix);
  auto sound = Store::Open(db_, IndexCheck::BesideFirstWrite);
  ASSERT_TRUE(sound.has_value()) << sound.error().Message();
  ZAR_ASSERT_OK((*sound)->Upsert(Rec("@home/new.txt")));
  ZAR_ASSERT_OK((*sound)->Checked());
  auto n = (*sound)->CountFiles();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 1);
  ZAR_ASSERT_OK((*sound)->Close());
}

// Overwrites the b-tree header of the fourth page (which only a read of the whole file
// meets); with set_back the file gets its modification time back, as a tool that hides
// its writes would do.
void DamageFourthPage(const std::string& path, bool set_back) {
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3 * 16384);
    f.write(std::string(64, '\x5a').data(), 64);
    ASSERT_TRUE(f.good());
  }
  if (set_back) {
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
}

// A sound session's close leaves a stamp of the file's exact state, which lets the
// next open (the engine's, which checks beside its first writes) skip the whole-file
// read, its own writes included; the stamp is gone while a store has the file open.
// A write from outside (after the close with the time set back, or while a store has
// the file open, with or without the store writing after it) leaves no stamp in force,
// and the damage is refused with the message of an open that checks.
TEST_F(StoreTest, StampOfASoundSessionSkipsTheCheckUntilSomethingElseWrites) {
  for (int i = 0; i < 300; i++) ZAR_ASSERT_OK(store_->Upsert(Rec("@home/d/" + std::to_string(i) + ".txt")));
  ZAR_ASSERT_OK(store_->Close());
  store_.reset();
  const std::string stamp = db_ + "-sound";
  // Made by that session: nothing vouches for what it found at open.
  EXPECT_FALSE(std::filesystem::exists(stamp));
  ZAR_ASSERT_OK(Store::Open(db_).value()->Close());
  EXPECT_TRUE(std::filesystem::exists(stamp));
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    auto s = Store::Open(db_, IndexCheck::BesideFirstWrite);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_TRUE((*s)->Vouched());
    EXPECT_FALSE(std::filesystem::exists(stamp));
    ZAR_ASSERT_OK((*s)->Upsert(Rec("@home/new" + std::to_string(round) + ".txt")));
    auto n = (*s)->CountFiles();
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(*n, 301 + round);
    ZAR_ASSERT_OK((*s)->Close());
    EXPECT_TRUE(std::filesystem::exists(stamp));
  }
  const std::string good = Path("good.sqlite");
  std::filesystem::copy_file(db_, good);

  enum class When { AfterCloseTimeSetBack, WhileOpen, WhileOpenThenWrite };
  for (When when : {When::AfterCloseTimeSetBack, When::WhileOpen, When::WhileOpenThenWrite}) {
    SCOPED_TRACE(static_cast<int>(when));
    std::filesystem::copy_file(good, db_, std::filesystem::copy_options::overwrite_existing);
    {
      // A copy is a change from outside: checked, then stamped by a sound close.
      auto s = Store::Open(db_);
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_FALSE((*s)->Vouched());
      ZAR_ASSERT_OK((*s)->Close());
      ASSERT_TRUE(std::filesystem::exists(stamp));
    }
    if (when == When::AfterCloseTimeSetBack) {
      DamageFourthPage(db_, true);
    } else {
      auto s = Store::Open(db_, IndexCheck::BesideFirstWrite);
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_TRUE((*s)->Vouched());
      DamageFourthPage(db_, false);
      if (when == When::WhileOpenThenWrite) (void)(*s)->Upsert(Rec("@home/late.txt"));
      ZAR_ASSERT_OK((*s)->Close());
      EXPECT_FALSE(std::filesystem::exists(stamp));
    }
    auto first = Store::Open(db_);
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(base::sqlite::IsDamaged(first.error())) << first.error().Message();
    auto again = Store::Open(db_);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(first.error().Message(), again.error().Message());
  }
}

// A long-lived writer (a server's) commits far more than the log's cap in large
// transactions: the -wal beside the index never holds much more than the cap and
// one transaction.
TEST_F(StoreTest, WriteAheadLogStaysBoundedUnderLargeCommits) {
  constexpr int64_t kChunk = int64_t{4} << 20;
  constexpr int64_t kCap = base::sqlite::kWalCapTimesLimit * kIndexWalLimitBytes;
  ZAR_ASSERT_OK(store_->write([](Conn& c) { return c.Exec("CREATE TABLE scratch (n INTEGER PRIMARY KEY, b BLOB)"); }));
  const std::string wal = db_ + "-wal";
  int64_t largest = 0;
  for (int i = 0; i < 2 * kCap / kChunk; i++) {
    // Rewriting the same rows keeps the database small: only the log grows.
    ZAR_ASSERT_OK(store_->write([&](Conn& c) {
      return c.Run("INSERT OR REPLACE INTO scratch (n, b) VALUES (?, randomblob(?))", i % 2, kChunk);
    }));
    largest = std::max<int64_t>(largest, static_cast<int64_t>(std::filesystem::file_size(wal)));
  }
  EXPECT_LE(largest, kCap + 2 * kChunk);
  EXPECT_GT(largest, kIndexWalLimitBytes);
}

// The log goes back into the index file beside the writer: a copy asked for in the
// middle of a write returns at once, and the writer, closed last, still takes the log
// away with the rest of it.
TEST_F(StoreTest, LogIsCopiedBesideTheWriterWhichClosesLast) {
  ZAR_ASSERT_OK(store_->Upsert(Rec("@home/a.txt")));
  const auto before = std::filesystem::file_size(db_);
  ZAR_ASSERT_OK(store_->write([&](Conn& c) -> Status {
    ZAR_CHECK(c.Exec("CREATE TABLE scratch (n INTEGER PRIMARY KEY)"));
    return store_->CheckpointLog();
  }));
  EXPECT_GT(std::filesystem::file_size(db_), before);
  ZAR_ASSERT_OK(store_->Upsert(Rec("@home/b.txt")));
  ZAR_ASSERT_OK(store_->Close());
  EXPECT_FALSE(std::filesystem::exists(db_ + "-wal"));
  Reopen();
  auto got = store_->GetVolume("home", "b.txt");
  ASSERT_TRUE(got.has_value() && got->has_value());
}

}  // namespace
}  // namespace zar::files::testing
