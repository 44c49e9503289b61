#include "doctypes/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/sqlite.h"
#include "base/timefmt.h"

namespace zar::doctypes {
namespace {

namespace sql = base::sqlite;

Row MakeStoredRow(std::string path, std::vector<Prop> props = {}, std::string type = "event") {
  Row r;
  r.TypeID = std::move(type);
  r.Path = std::move(path);
  r.Name = r.Path.substr(r.Path.rfind('/') + 1);
  r.Title = r.Name;
  r.Modified = base::Time::Date(2026, 9, 7, 9);
  r.Props = std::move(props);
  r.PropMap = displayMap(r.Props);
  return r;
}

// The first column of every row each query gives, the queries' rows one after another,
// read from the store at db.
std::vector<std::string> textRows(const std::string& db, std::initializer_list<const char*> queries) {
  auto conn = sql::Conn::Open(db).value();
  std::vector<std::string> out;
  for (const char* q : queries) {
    auto st = conn.Prepare(q).value();
    while (st.Step().value()) out.push_back(st.Text(0));
  }
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    auto s = Store::Open(path_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
  }
  void TearDown() override { store_.reset(); }

  // What the tables hold, read through a connection of their own.
  std::vector<std::string> Column(const std::string& query) {
    auto conn = sql::Conn::Open(path_).value();
    auto st = conn.Prepare(query).value();
    std::vector<std::string> out;
    while (st.Step().value()) out.push_back(st.Text(0));
    return out;
  }
  std::vector<std::string> DocPaths() { return Column("SELECT path FROM docs ORDER BY path"); }
  std::vector<std::string> MemPaths() {
    auto p = store_->List("", ListOpts{.Sort = "file", .Order = "asc"});
    std::vector<std::string> out;
    for (const Row& r : p.value().Rows) out.push_back(r.Path);
    return out;
  }

  zar::testing::TempDir temp_{"zar-types-"};
  std::string dir_ = temp_.Path();
  std::string path_ = StorePath(dir_);
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, OpenCreatesFolderSchemaAndWal) {
  EXPECT_EQ(path_, dir_ + "/.zevarizov/db/types.sqlite");
  EXPECT_TRUE(base::Exists(path_));
  EXPECT_EQ(Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(Column("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' "
                   "ORDER BY name"),
            (std::vector<std::string>{"doc_props", "doc_props_key_value", "doc_props_path", "docs", "docs_modified",
                                      "docs_title", "docs_type"}));
  // Opening again runs the script on the existing file unchanged.
  ASSERT_TRUE(store_->Upsert(MakeStoredRow("a.event")));
  store_.reset();
  auto again = Store::Open(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(DocPaths(), std::vector<std::string>{"a.event"});
}

TEST(StorePaths, UriEscapingAndAwkwardRoots) {
  EXPECT_EQ(uriPath("/a%25b/c?d#e\\f"), "/a%2525b/c%3fd%23e\\f");
  zar::testing::TempDir tmp("zar-types-");
  std::string root = tmp.Path() + "/50%25 #1?x\\y";
  auto s = Store::Open(StorePath(root));
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->Upsert(MakeStoredRow("a.event")));
  EXPECT_TRUE(base::Exists(root + "/.zevarizov/db/types.sqlite"));
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE((*s)->Close());
  EXPECT_FALSE((*s)->Upsert(MakeStoredRow("b.event")));
}

TEST_F(StoreTest, UpsertReplacesRowsAndProps) {
  ASSERT_TRUE(store_->Warm());
  ASSERT_TRUE(store_->Upsert(MakeStoredRow("a.event", {{"status", 0, "draft"}, {"tags", 1, "x"}})));
  ASSERT_TRUE(store_->Upsert(MakeStoredRow("a.event", {{"status", 0, "done"}})));
  EXPECT_EQ(Column("SELECT key || '=' || value FROM doc_props"), std::vector<std::string>{"status=done"});
  // The same path twice in one batch: the later row wins everywhere.
  Row first = MakeStoredRow("b.event", {{"k", 0, "1"}});
  Row second = MakeStoredRow("b.event", {{"k", 0, "2"}});
  second.Title = "Second";
  ASSERT_TRUE(store_->UpsertBatch({first, second}));
  EXPECT_EQ(Column("SELECT title FROM docs WHERE path = 'b.event'"), std::vector<std::string>{"Second"});
  EXPECT_EQ(Column("SELECT value FROM doc_props WHERE path = 'b.event'"), std::vector<std::string>{"2"});
  auto page = store_->List("", ListOpts{.FilterKey = "k", .FilterValue = "2"}).value();
  ASSERT_EQ(page.Rows.size(), 1u);
  EXPECT_EQ(page.Rows[0].Title, "Second");
  EXPECT_TRUE(page.Rows[0].Props.empty());
}

// A row equal to the stored one writes nothing (a rescan hands every document again);
// a row that differs in any column or prop is stored.
TEST_F(StoreTest, UnchangedRowsWriteNothingAndEveryChangeIsStored) {
  auto walBytes = [&] { return base::Stat(path_ + "-wal").value().size; };
  // A store without documents: keeping none of them writes nothing either.
  const int64_t empty = walBytes();
  ASSERT_TRUE(store_->KeepOnly({}));
  EXPECT_EQ(walBytes(), empty);

  const Row base = MakeStoredRow("a.event", {{"tags", 1, "y"}, {"tags", 0, "x"}, {"status", 0, "draft"}});
  ASSERT_TRUE(store_->UpsertBatch({base, MakeStoredRow("b.event")}));
  const int64_t stored = walBytes();
  Row reordered = base;
  std::reverse(reordered.Props.begin(), reordered.Props.end());
  ASSERT_TRUE(store_->UpsertBatch({reordered, MakeStoredRow("b.event")}));
  EXPECT_EQ(walBytes(), stored);

  // The stored docs row and props of a.event in the store at db.
  auto dump = [](const std::string& db) {
    return textRows(db, {"SELECT type_id || '|' || name || '|' || title || '|' || excerpt || '|' || cover || '|' || "
                         "blocks || '|' || modified FROM docs WHERE path = 'a.event'",
                         "SELECT key || ':' || ord || '=' || value FROM doc_props WHERE path = 'a.event' "
                         "ORDER BY key, ord"});
  };
  struct Case {
    const char* name;
    std::function<void(Row&)> change;
  };
  const Case cases[] = {
      {"type", [](Row& r) { r.TypeID = "note"; }},
      {"name", [](Row& r) { r.Name = "other"; }},
      {"title", [](Row& r) { r.Title = "Title"; }},
      {"excerpt", [](Row& r) { r.Excerpt = "Excerpt"; }},
      {"cover", [](Row& r) { r.Cover = "c.png"; }},
      {"blocks", [](Row& r) { r.Blocks = 3; }},
      {"modified", [](Row& r) { r.Modified = r.Modified.Add(base::Duration(1)); }},
      {"prop value", [](Row& r) { r.Props[0].Value = "z"; }},
      {"prop added", [](Row& r) { r.Props.push_back({"tags", 2, "w"}); }},
      {"prop removed", [](Row& r) { r.Props.pop_back(); }},
      {"props gone", [](Row& r) { r.Props.clear(); }},
  };
  const std::vector<std::string> base_dump = dump(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Upsert(base));
    Row changed = base;
    c.change(changed);
    ASSERT_TRUE(store_->Upsert(changed));
    // Stored as a store that never held the old row stores it.
    zar::testing::TempDir other{"zar-types-"};
    const std::string fresh_path = StorePath(other.Path());
    {
      auto fresh = Store::Open(fresh_path).value();
      ASSERT_TRUE(fresh->Upsert(changed));
    }
    EXPECT_NE(dump(fresh_path), base_dump);
    EXPECT_EQ(dump(path_), dump(fresh_path));
  }
}

TEST_F(StoreTest, ModifiedIsStoredInUtc) {
  Row r = MakeStoredRow("a.event");
  r.Modified = base::ParseRfc3339("2026-09-07T11:00:00+02:00").value();
  Row frac = MakeStoredRow("b.event");
  frac.Modified = base::ParseRfc3339("2026-09-07T09:00:00.250Z").value();
  ASSERT_TRUE(store_->UpsertBatch({r, frac}));
  EXPECT_EQ(Column("SELECT modified FROM docs ORDER BY path"),
            (std::vector<std::string>{"2026-09-07T09:00:00Z", "2026-09-07T09:00:00.25Z"}));
}

TEST_F(StoreTest, FailedBatchRollsBackAndLeavesTheCopy) {
  ASSERT_TRUE(store_->Upsert(MakeStoredRow("keep.event")));
  ASSERT_TRUE(store_->Warm());
  Status st = store_->UpsertBatch({MakeStoredRow("new.event"), MakeStoredRow("bad.event", {{"k", 0, "a"}, {"k", 0, "b"}})});
  ASSERT_FALSE(st);
  EXPECT_TRUE(sql::IsConstraint(st.error()));
  EXPECT_EQ(DocPaths(), std::vector<std::string>{"keep.event"});
  EXPECT_EQ(MemPaths(), std::vector<std::string>{"keep.event"});
}

TEST_F(StoreTest, EmptyBatchTakesNoWriteLock) {
  auto other = sql::Conn::Open(path_).value();
  auto tx = sql::Tx::Begin(other).value();
  // Were a transaction begun, this would wait out the 30-second busy timeout.
  EXPECT_TRUE(store_->UpsertBatch({}));
  ASSERT_TRUE(tx.Rollback());
}

TEST_F(StoreTest, DeleteAndKeepOnly) {
  ASSERT_TRUE(store_->Warm());
  ASSERT_TRUE(store_->UpsertBatch({MakeStoredRow("a.event", {{"k", 0, "v"}}), MakeStoredRow("b.event"), MakeStoredRow("c.event")}));
  ASSERT_TRUE(store_->Delete("a.event"));
  ASSERT_TRUE(store_->Delete("never.event"));
  EXPECT_EQ(DocPaths(), (std::vector<std::string>{"b.event", "c.event"}));
  EXPECT_TRUE(Column("SELECT path FROM doc_props").empty());

  ASSERT_TRUE(store_->KeepOnly({"c.event", "c.event", "gone.event"}));
  EXPECT_EQ(DocPaths(), std::vector<std::string>{"c.event"});
  EXPECT_EQ(MemPaths(), std::vector<std::string>{"c.event"});
  // The temporary table went with the transaction, so a second run can make it again.
  ASSERT_TRUE(store_->KeepOnly({"c.event"}));
  EXPECT_EQ(DocPaths(), std::vector<std::string>{"c.event"});

  ASSERT_TRUE(store_->Upsert(MakeStoredRow("d.event", {{"k", 0, "v"}})));
  ASSERT_TRUE(store_->KeepOnly({}));
  EXPECT_TRUE(DocPaths().empty());
  EXPECT_TRUE(Column("SELECT path FROM doc_props").empty());
  EXPECT_TRUE(MemPaths().empty());
}

// A re-index leaves the tables (row ids included) and the memory copy as the batches
// and KeepOnly do; one cut short keeps the batches it committed; one that changes
// nothing writes nothing.
TEST_F(StoreTest, ReindexStoresWhatBatchesAndKeepOnlyStore) {
  const std::vector<Row> before = {MakeStoredRow("a.event", {{"k", 0, "old"}}), MakeStoredRow("gone.event"),
                                   MakeStoredRow("same.event", {{"k", 0, "v"}})};
  const std::vector<std::vector<Row>> batches = {
      {MakeStoredRow("a.event", {{"k", 0, "new"}, {"tags", 1, "x"}}), MakeStoredRow("b.event")},
      {MakeStoredRow("same.event", {{"k", 0, "v"}})},
      {MakeStoredRow("c.event", {{"tags", 0, "y"}}, "note")}};
  const std::vector<std::string> paths = {"a.event", "b.event", "same.event", "c.event"};
  auto dump = [](const std::string& db) {
    auto conn = sql::Conn::Open(db).value();
    std::vector<std::string> out;
    for (const char* q : {"SELECT rowid || '|' || type_id || '|' || path || '|' || title FROM docs ORDER BY rowid",
                          "SELECT rowid || '|' || path || '|' || key || ':' || ord || '=' || value FROM doc_props "
                          "ORDER BY rowid"}) {
      auto st = conn.Prepare(q).value();
      while (st.Step().value()) out.push_back(st.Text(0));
    }
    return out;
  };
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "memory copy loaded" : "memory copy not loaded");
    zar::testing::TempDir one{"zar-types-"}, two{"zar-types-"};
    auto by_batches = Store::Open(StorePath(one.Path())).value();
    auto by_reindex = Store::Open(StorePath(two.Path())).value();
    for (const auto& s : {by_batches, by_reindex}) {
      ASSERT_TRUE(s->UpsertBatch(before));
      if (warm) {
        ASSERT_TRUE(s->Warm());
      }
    }
    for (const auto& b : batches) ASSERT_TRUE(by_batches->UpsertBatch(b));
    ASSERT_TRUE(by_batches->KeepOnly(paths));
    {
      Store::Reindex reindex(*by_reindex);
      for (const auto& b : batches) ASSERT_TRUE(reindex.Add(b));
      ASSERT_TRUE(reindex.Finish(paths));
    }
    EXPECT_EQ(dump(StorePath(two.Path())), dump(StorePath(one.Path())));
    auto listed = [](Store& s) {
      std::vector<std::string> out;
      const ListPage page = s.List("", ListOpts{.Sort = "file", .Order = "asc"}).value();
      for (const Row& r : page.Rows) {
        out.push_back(r.Path + "|" + r.Title + "|" + std::to_string(r.Props.size()));
      }
      return out;
    };
    EXPECT_EQ(listed(*by_reindex), listed(*by_batches));
  }

  // Cut short: what was added is committed and read by another connection.
  {
    Store::Reindex reindex(*store_);
    ASSERT_TRUE(reindex.Add(batches[0]));
  }
  EXPECT_EQ(DocPaths(), (std::vector<std::string>{"a.event", "b.event"}));
  // Nothing changed: nothing reaches the log.
  const int64_t wal = base::Stat(path_ + "-wal").value().size;
  {
    Store::Reindex reindex(*store_);
    ASSERT_TRUE(reindex.Add(batches[0]));
    ASSERT_TRUE(reindex.Finish({"a.event", "b.event"}));
  }
  EXPECT_EQ(base::Stat(path_ + "-wal").value().size, wal);
  EXPECT_EQ(DocPaths(), (std::vector<std::string>{"a.event", "b.event"}));
}

// A re-index that starts on an empty store writes without the secondary indexes and
// makes them again at its end, cut short or not: the tables (row ids included), the
// schema and the memory copy end as batches and KeepOnly leave them, also when another
// write comes in between or Finish leaves out a path it was given rows for.
TEST_F(StoreTest, ReindexOfAnEmptyStoreEndsWithItsIndexes) {
  const std::vector<std::vector<Row>> batches = {
      {MakeStoredRow("a.event", {{"k", 0, "v"}, {"tags", 1, "x"}}), MakeStoredRow("b.event")},
      {MakeStoredRow("c.event", {{"tags", 0, "y"}}, "note")}};
  auto dump = [](const std::string& db) {
    return textRows(db, {"SELECT type || '|' || name || '|' || sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid",
                         "SELECT rowid || '|' || type_id || '|' || path || '|' || title FROM docs ORDER BY rowid",
                         "SELECT rowid || '|' || path || '|' || key || ':' || ord || '=' || value FROM doc_props "
                         "ORDER BY rowid"});
  };
  struct variant {
    const char* name;
    std::optional<Row> between;  // written by another caller after the first batch
    std::vector<std::string> paths;
  };
  const std::vector<variant> variants = {
      {"every path kept", std::nullopt, {"a.event", "b.event", "c.event"}},
      {"a path left out", std::nullopt, {"a.event", "c.event"}},
      {"another write between", MakeStoredRow("z.event", {{"k", 0, "z"}}), {"a.event", "b.event", "c.event"}},
  };
  for (const variant& v : variants) {
    SCOPED_TRACE(v.name);
    zar::testing::TempDir one{"zar-types-"}, two{"zar-types-"};
    auto by_batches = Store::Open(StorePath(one.Path())).value();
    auto by_reindex = Store::Open(StorePath(two.Path())).value();
    for (const auto& s : {by_batches, by_reindex}) ASSERT_TRUE(s->Warm());
    for (size_t i = 0; i < batches.size(); ++i) {
      ASSERT_TRUE(by_batches->UpsertBatch(batches[i]));
      if (i == 0 && v.between) {
        ASSERT_TRUE(by_batches->Upsert(*v.between));
      }
    }
    ASSERT_TRUE(by_batches->KeepOnly(v.paths));
    {
      Store::Reindex reindex(*by_reindex);
      bool placed = false;
      for (size_t i = 0; i < batches.size(); ++i) {
        ASSERT_TRUE(reindex.Add(batches[i]));
        if (i == 0 && v.between) {
          ASSERT_TRUE(by_reindex->Upsert(*v.between));
        }
      }
      ASSERT_TRUE(reindex.Finish(v.paths, [&] {
        placed = true;
        // The rows are final when the reader is told.
        auto page = by_reindex->List("", ListOpts{.Sort = "file", .Order = "asc"}).value();
        EXPECT_EQ(page.Total, static_cast<int64_t>(v.paths.size()));
      }));
      EXPECT_TRUE(placed);
    }
    EXPECT_EQ(dump(StorePath(two.Path())), dump(StorePath(one.Path())));
    auto listed = [](Store& s) {
      std::vector<std::string> out;
      // Held by name: a range over a member of the temporary would outlive the page.
      auto page = s.List("", ListOpts{.Sort = "file", .Order = "asc"});
      for (const Row& r : page.value().Rows) {
        out.push_back(r.Path + "|" + r.Title + "|" + std::to_string(r.Props.size()) + "|" +
                      std::to_string(r.PropMap.size()));
      }
      return out;
    };
    EXPECT_EQ(listed(*by_reindex), listed(*by_batches));
  }

  // Cut short, the store gets its indexes back at once; a store left without them (a
  // crash in between) gets them when it is opened.
  const std::vector<std::string> made = dump(path_);
  {
    Store::Reindex reindex(*store_);
    ASSERT_TRUE(reindex.Add(batches[0]));
  }
  auto schema = [&] { return Column("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid"); };
  const std::vector<std::string> indexes = {"docs_type", "docs_modified", "docs_title", "doc_props_key_value",
                                            "doc_props_path"};
  EXPECT_EQ(schema(), indexes);
  ASSERT_TRUE(store_->KeepOnly({}));
  {
    auto conn = sql::Conn::Open(path_).value();
    for (const std::string& index : indexes) ASSERT_TRUE(conn.Exec("DROP INDEX " + index));
  }
  store_.reset();
  store_ = Store::Open(path_).value();
  EXPECT_EQ(schema(), indexes);
  EXPECT_EQ(dump(path_), made);
}

TEST_F(StoreTest, DeletePrefixIsLiteralAndCaseSensitive) {
  ASSERT_TRUE(store_->Warm());
  std::vector<Row> rows;
  for (const char* p : {"notes", "notes/a.event", "notes/deep/b.event", "notes2/x.event", "Notes/c.event",
                        "50%_off/a.event", "50xoff/a.event", "50%Xoff/a.event"}) {
    rows.push_back(MakeStoredRow(p, {{"k", 0, "v"}}));
  }
  ASSERT_TRUE(store_->UpsertBatch(rows));
  ASSERT_TRUE(store_->DeletePrefix("/notes/"));
  ASSERT_TRUE(store_->DeletePrefix("50%_off"));
  const std::vector<std::string> want = {"50%Xoff/a.event", "50xoff/a.event", "Notes/c.event", "notes2/x.event"};
  EXPECT_EQ(DocPaths(), want);
  EXPECT_EQ(Column("SELECT path FROM doc_props ORDER BY path"), want);
  EXPECT_EQ(MemPaths(), want);  // "file" sorts lower-cased, which keeps this order
}

}  // namespace
}  // namespace zar::doctypes
