// Folder statistics kept by the index writes: after every kind of write, and after the
// migration of an index made without them, the kept table equals a fresh count of the
// file rows; the subtree read gives the same rows from the table as from the files.
#include "files/index/folderstats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "store_fixture.h"

namespace zar::files {
namespace {

using Row = std::tuple<std::string, std::string, int64_t, int64_t, int64_t>;

class FolderStatsTest : public testing::StoreTest {
 protected:
  static Record Link(std::string path, int64_t size, std::string volume = "home") {
    Record r = Rec(std::move(path), size, std::move(volume));
    r.LinkOK = true;
    r.Link = LinkIndex{"@home/t.txt", "file", "", "ok"};
    return r;
  }
  std::vector<Row> Query(const std::string& sql) {
    std::vector<Row> out;
    auto c = store_->readConn();
    EXPECT_TRUE(c.has_value());
    auto st = (*c)->Prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    if (!st) return out;
    while (true) {
      auto row = st->Step();
      EXPECT_TRUE(row.has_value());
      if (!row || !*row) break;
      out.emplace_back(st->Text(0), st->Text(1), st->Int64(2), st->Int64(3), st->Int64(4));
    }
    return out;
  }
  std::vector<Row> Kept() {
    return Query("SELECT volume, parent, files, bytes, links FROM folder_stats ORDER BY volume, parent");
  }
  std::vector<Row> Fresh() {
    return Query(
        "SELECT f.volume, f.parent, COUNT(*), SUM(f.size), SUM(l.link_rowid IS NOT NULL) FROM files f "
        "LEFT JOIN link_refs l ON l.link_rowid = f.rowid GROUP BY f.volume, f.parent ORDER BY f.volume, f.parent");
  }
  void ExpectKeptIsFresh(const char* step) {
    std::vector<Row> fresh = Fresh();
    EXPECT_EQ(Kept(), fresh) << step;
  }
  // The subtree rows of dir as (parent, files, bytes, links), from the table or the files.
  std::vector<Row> Below(std::string_view volume, std::string_view dir, bool from_table) {
    std::vector<Row> out;
    auto c = store_->readConn();
    EXPECT_TRUE(c.has_value());
    auto st = forEachFolderStatBelow(**c, volume, dir, from_table,
                                     [&](std::string_view parent, int64_t files, int64_t bytes, int64_t links) {
                                       out.emplace_back("", std::string(parent), files, bytes, links);
                                     });
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return out;
  }
};

TEST_F(FolderStatsTest, EveryWriteKeepsTheFreshCount) {
  ZAR_ASSERT_OK(store_->UpsertBatch({Rec("@home/top.txt", 1), Rec("@home/docs/a.txt", 10),
                                     Rec("@home/docs/b.txt", 20), Link("@home/docs/l.link", 3),
                                     Rec("@home/docs/sub/c.txt", 5), Rec("@media/p/x.jpg", 100, "media"),
                                     Link("@media/p/y.link", 2, "media")}));
  ExpectKeptIsFresh("first scan");
  EXPECT_EQ(Int("SELECT links FROM folder_stats WHERE volume = 'home' AND parent = 'docs'"), 1);

  // A rescan: one file grew, a link file stopped being one, a plain file became one.
  ZAR_ASSERT_OK(store_->UpsertBatch({Rec("@home/docs/a.txt", 15), Rec("@home/docs/l.link", 3),
                                     Link("@home/docs/sub/c.txt", 5)}));
  ExpectKeptIsFresh("rescan");

  // A move: the row at the new path and the old one gone, in one change set.
  std::vector<Store::Change> move(2);
  move[0].Upsert = Rec("@home/other/b.txt", 20);
  move[1].Volume = "home";
  move[1].Path = "@home/docs/b.txt";
  ZAR_ASSERT_OK(store_->ApplyChanges(move));
  ExpectKeptIsFresh("move");

  ZAR_ASSERT_OK(store_->DeleteVolume("home", "@home/docs/a.txt"));
  ExpectKeptIsFresh("delete");
  ZAR_ASSERT_OK(store_->DeletePrefixVolume("home", "@home/docs"));
  ExpectKeptIsFresh("tree delete");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM folder_stats WHERE parent LIKE 'docs%'"), 0);  // no empty rows left

  ZAR_ASSERT_OK(store_->RenameVolumeID("media", "pics"));
  ExpectKeptIsFresh("volume rename");
  EXPECT_EQ(Int("SELECT files FROM folder_stats WHERE volume = 'pics' AND parent = 'p'"), 2);
  ZAR_ASSERT_OK(store_->PurgeVolume("pics"));
  ExpectKeptIsFresh("volume purge");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM folder_stats WHERE volume = 'pics'"), 0);
}

TEST_F(FolderStatsTest, MigrationFillsAnIndexMadeWithoutThem) {
  ZAR_ASSERT_OK(store_->UpsertBatch({Rec("@home/a/x.txt", 1), Rec("@home/a/b/y.txt", 2), Link("@home/a/b/z.link", 4),
                                     Rec("@media/m/n.txt", 8, "media")}));
  // The file as an index of the earlier layout leaves it: no table, no triggers, no
  // record; and a write made there that the triggers never saw.
  ZAR_ASSERT_OK(store_->write([](base::sqlite::Conn& tx) -> Status {
    for (const char* sql : {"DROP TRIGGER folder_stats_file_insert", "DROP TRIGGER folder_stats_file_delete",
                            "DROP TRIGGER folder_stats_file_update", "DROP TRIGGER folder_stats_link_insert",
                            "DROP TRIGGER folder_stats_link_delete", "DROP TRIGGER folder_stats_link_update",
                            "DROP TABLE folder_stats", "DELETE FROM index_migrations WHERE id = 'folder-stats-v1'"}) {
      ZAR_CHECK(tx.Exec(sql));
    }
    return {};
  }));
  ZAR_ASSERT_OK(store_->Upsert(Rec("@home/a/b/w.txt", 16)));
  ASSERT_NO_FATAL_FAILURE(Reopen());
  ExpectKeptIsFresh("migrated");
  EXPECT_EQ(Kept().size(), 3u);
  // And the writes after it keep the table.
  ZAR_ASSERT_OK(store_->DeleteVolume("home", "@home/a/b/z.link"));
  ExpectKeptIsFresh("after migration");

  // A read-only open of a file without them counts from the file rows instead.
  ZAR_ASSERT_OK(store_->write([](base::sqlite::Conn& tx) { return tx.Exec("DROP TABLE folder_stats"); }));
  ZAR_ASSERT_OK(store_->Close());
  auto ro = Store::OpenReadOnly(db_);
  ASSERT_TRUE(ro.has_value()) << ro.error().Message();
  EXPECT_FALSE((*ro)->HasFolderStats());
  EXPECT_TRUE((*ro)->Outdated());
  (void)(*ro)->Close();
  ASSERT_NO_FATAL_FAILURE(Reopen());
  EXPECT_TRUE(store_->HasFolderStats());
  ExpectKeptIsFresh("refilled");
}

TEST_F(FolderStatsTest, SubtreeRangeIsExactAndAgreesWithTheFiles) {
  // Names that a case-folding LIKE or its wildcards would confuse, and siblings that
  // sort inside the range of a shorter name ("a b", "a-b" lie between "a" and "a/").
  ZAR_ASSERT_OK(store_->UpsertBatch({Rec("@home/docs/x/1.txt", 1), Rec("@home/DOCS/y/2.txt", 2),
                                     Rec("@home/a_b/z/3.txt", 4), Rec("@home/aXb/w/4.txt", 8),
                                     Rec("@home/a b/q/5.txt", 16), Rec("@home/a-b/6.txt", 32),
                                     Rec("@home/a/r/7.txt", 64), Rec("@home/top.txt", 128),
                                     Rec("@media/docs/s/8.txt", 256, "media")}));
  struct Case {
    std::string volume, dir;
    std::vector<std::string> parents;
  } cases[] = {
      {"home", "docs", {"docs/x"}},
      {"home", "DOCS", {"DOCS/y"}},
      {"home", "a_b", {"a_b/z"}},
      {"home", "a", {"a/r"}},
      {"home", "", {"DOCS/y", "a b/q", "a-b", "a/r", "aXb/w", "a_b/z", "docs/x"}},
      {"media", "docs", {"docs/s"}},
      {"", "docs", {"docs/s", "docs/x"}},
  };
  for (const Case& c : cases) {
    for (bool table : {true, false}) {
      std::vector<Row> rows = Below(c.volume, c.dir, table);
      std::vector<std::string> parents;
      for (const Row& r : rows) parents.push_back(std::get<1>(r));
      std::sort(parents.begin(), parents.end());
      std::vector<std::string> want = c.parents;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(parents, want) << c.volume << ":" << c.dir << (table ? " table" : " files");
    }
    if (!c.volume.empty()) {
      EXPECT_EQ(Below(c.volume, c.dir, true), Below(c.volume, c.dir, false)) << c.dir;
    }
  }
}

}  // namespace
}  // namespace zar::files
