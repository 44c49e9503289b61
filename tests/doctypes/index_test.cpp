#include "doctypes/index.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "doctypes/store.h"

namespace zar::doctypes {

void PrintTo(const Field& f, std::ostream* os) { *os << json::Encode(f).value_or("?"); }
void PrintTo(const PropValue& v, std::ostream* os) { *os << json::Encode(v).value_or("?"); }

namespace {

Row MakeRow(std::string path, std::vector<Prop> props = {}, std::string type = "event") {
  Row r;
  r.TypeID = std::move(type);
  r.Path = std::move(path);
  r.Name = r.Path;
  r.Title = r.Path;
  r.Modified = base::Time::Date(2026, 9, 7, 9);
  r.Props = std::move(props);
  r.PropMap = displayMap(r.Props);
  return r;
}

std::vector<std::string> PathsOf(const ListPage& p) {
  std::vector<std::string> out;
  for (const Row& r : p.Rows) out.push_back(r.Path);
  return out;
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    store_ = Open();
  }
  void TearDown() override { store_.reset(); }
  std::shared_ptr<Store> Open(SkippedRowLog log = {}) {
    auto s = Store::Open(StorePath(dir_), std::move(log));
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  ListPage List(const ListOpts& o, std::string_view type = "event") {
    auto p = store_->List(type, o);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : ListPage{};
  }

  zar::testing::TempDir temp_{"zar-types-"};
  std::string dir_ = temp_.Path();
  std::shared_ptr<Store> store_;
};

TEST_F(IndexTest, EmptyIndex) {
  ListPage p = List({});
  EXPECT_TRUE(p.Rows.empty());
  EXPECT_EQ(p.Total, 0);
  EXPECT_EQ(p.Sort, "modified");
  EXPECT_EQ(p.Order, "desc");
  EXPECT_TRUE(store_->Paths("event").value().empty());
  Type bare;
  bare.ID = "bare";
  auto fields = store_->Fields("bare", &bare).value();
  std::vector<std::string> keys;
  for (const Field& f : fields) {
    keys.push_back(f.Key);
    EXPECT_EQ(f.Docs, 0) << f.Key;
    EXPECT_EQ(f.Distinct, 0) << f.Key;
    EXPECT_TRUE(f.Core);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "modified", "file", "blocks", "broken", "cover", "excerpt"}));
  EXPECT_EQ(json::Encode(fields[0]), R"({"key":"title","label":"Title","core":true,"docs":0,"distinct":0})");
}

TEST_F(IndexTest, PagingAndOrder) {
  std::vector<Row> rows;
  for (int i = 0; i < 10; i++) {
    Row r = MakeRow("d" + std::to_string(i) + ".event");
    r.Modified = base::Time::Date(2026, 1, 1 + i);
    rows.push_back(r);
  }
  rows.push_back(MakeRow("other.note", {}, "note"));
  ASSERT_TRUE(store_->UpsertBatch(rows));

  ListPage far = List({.Offset = 50, .Limit = 5});
  EXPECT_TRUE(far.Rows.empty());
  EXPECT_EQ(far.Total, 10);
  EXPECT_EQ(far.Offset, 50);
  ListPage neg = List({.Offset = -5, .Limit = 3});
  EXPECT_EQ(neg.Offset, 0);
  EXPECT_EQ(PathsOf(neg), (std::vector<std::string>{"d9.event", "d8.event", "d7.event"}));
  EXPECT_EQ(List({.Query = "q", .Limit = 0}).Rows.size(), 10u);
  EXPECT_EQ(List({.Query = "q"}).Query, "q");
  EXPECT_EQ(List({}, "").Total, 11);

  struct Case {
    const char* order;
    const char* want;
  } cases[] = {{"ASC", "asc"}, {"  asc ", "asc"}, {"ascending", "desc"}, {"up", "desc"}, {"", "desc"}};
  for (const Case& c : cases) {
    ListPage p = List({.Order = c.order, .Limit = 1});
    EXPECT_EQ(p.Order, c.want) << c.order;
    EXPECT_EQ(p.Rows.at(0).Path, std::string(c.want) == "asc" ? "d0.event" : "d9.event") << c.order;
  }
}

TEST_F(IndexTest, SortKeysAndTies) {
  Row plan = MakeRow("b.event", {{"start", 0, "9"}});
  plan.Title = "Plan";
  Row plan2 = MakeRow("a.event", {{"start", 0, "10"}});
  plan2.Title = "plan";
  Row none = MakeRow("c.event");
  none.Title = "Ärger";
  ASSERT_TRUE(store_->UpsertBatch({plan, plan2, none}));
  // Equal under nocaseCmp: the path decides, ascending in both orders.
  EXPECT_EQ(PathsOf(List({.Sort = "title", .Order = "desc"})),
            (std::vector<std::string>{"c.event", "a.event", "b.event"}));
  EXPECT_EQ(PathsOf(List({.Sort = " start ", .Order = "asc"})),
            (std::vector<std::string>{"c.event", "a.event", "b.event"}));
  EXPECT_EQ(PathsOf(List({.Sort = "start", .Order = "desc"})),
            (std::vector<std::string>{"b.event", "a.event", "c.event"}));
  EXPECT_EQ(PathsOf(List({.Sort = "Title", .Order = "asc"})),  // a property, absent everywhere
            (std::vector<std::string>{"a.event", "b.event", "c.event"}));
  EXPECT_LT(nocaseCmp("ärger", "Ärger2"), 0);
  EXPECT_EQ(nocaseCmp("PLAN", "plan"), 0);
  EXPECT_GT(compareRows("file", MakeRow("B"), MakeRow("a")), 0);
  EXPECT_LT(compareRows("cover", [] { Row r; r.Cover = "B"; return r; }(), [] { Row r; r.Cover = "a"; return r; }()),
            0);
}

TEST_F(IndexTest, FiltersAndMissing) {
  Row a = MakeRow("a.event", {{"status", 0, "draft"}});
  Row b = MakeRow("b.event", {{"status", 0, "Draft"}});
  b.Cover = "pics/b.jpg";
  Row c = MakeRow("c.event", {{"tags", 0, "x"}, {"tags", 1, "y"}});
  c.Lists["tags"] = {"x", "y"};
  ASSERT_TRUE(store_->UpsertBatch({a, b, c}));
  EXPECT_EQ(PathsOf(List({.Order = "asc", .FilterKey = "status", .FilterValue = "Draft"})),
            std::vector<std::string>{"b.event"});
  EXPECT_EQ(PathsOf(List({.Order = "asc", .FilterKey = "tags", .FilterValue = "y"})),
            std::vector<std::string>{"c.event"});
  EXPECT_EQ(PathsOf(List({.Order = "asc", .FilterKey = "status", .FilterValue = "Draft", .MissingKey = "cover"})),
            (std::vector<std::string>{"a.event", "c.event"}));
  EXPECT_EQ(PathsOf(List({.Order = "asc", .Paths = {"c.event", "zz"}, .MissingKey = "status"})),
            std::vector<std::string>{"c.event"});
}

TEST_F(IndexTest, FacetsOrderAndCounts) {
  std::vector<Row> rows;
  auto add = [&](std::string path, std::vector<std::string> tags) {
    Row r = MakeRow(std::move(path));
    for (size_t i = 0; i < tags.size(); i++) r.Props.push_back({"tags", static_cast<int64_t>(i), tags[i]});
    r.PropMap = displayMap(r.Props);
    if (!tags.empty()) r.Lists["tags"] = tags;
    rows.push_back(r);
  };
  add("1.event", {"b", "Apple", "x", "x"});
  add("2.event", {"b", "apple"});
  add("3.event", {"b", "Apple", "apple"});
  add("4.event", {"apple"});
  add("5.event", {});

  // Facets never load the copy: before the first load they answer with nothing.
  ASSERT_TRUE(store_->UpsertBatch(rows));
  FacetCounts before = store_->Facets("event", {"tags"});
  EXPECT_TRUE(before.Values.empty());
  EXPECT_TRUE(before.Missing.empty());

  ASSERT_TRUE(store_->Warm());
  FacetCounts f = store_->Facets("event", {"tags", "nothing"});
  EXPECT_EQ(f.Values["tags"], (std::vector<PropValue>{{"apple", 3}, {"b", 3}, {"Apple", 2}, {"x", 1}}));
  EXPECT_EQ(f.Missing["tags"], 1);
  EXPECT_TRUE(f.Values.at("nothing").empty());
  EXPECT_EQ(f.Missing.at("nothing"), 5);
  FacetCounts some = store_->FacetsForPaths("event", {"tags"}, {"1.event", "5.event"});
  EXPECT_EQ(some.Values["tags"], (std::vector<PropValue>{{"Apple", 1}, {"b", 1}, {"x", 1}}));
  EXPECT_EQ(some.Missing["tags"], 1);
  EXPECT_EQ(store_->FacetsForPaths("event", {"tags"}, {}).Missing["tags"], 1);

  std::vector<PropValue> v = {{"apple", 2}, {"b", 3}, {"Apple", 2}};
  sortPropValues(v);
  EXPECT_EQ(v, (std::vector<PropValue>{{"b", 3}, {"Apple", 2}, {"apple", 2}}));
}

TEST_F(IndexTest, ExtraArrayJoinedWhenUpsertedSplitWhenLoaded) {
  ASSERT_TRUE(store_->Warm());
  Row r = MakeRow("a.event", {{"extra", 0, "x"}, {"extra", 1, "y"}});
  ASSERT_TRUE(store_->Upsert(r));
  EXPECT_EQ(store_->Facets("event", {"extra"}).Values["extra"], (std::vector<PropValue>{{"x, y", 1}}));
  store_ = Open();
  ASSERT_TRUE(store_->Warm());
  EXPECT_EQ(store_->Facets("event", {"extra"}).Values["extra"], (std::vector<PropValue>{{"x", 1}, {"y", 1}}));
  ListPage p = List({});
  ASSERT_EQ(p.Rows.size(), 1u);
  EXPECT_EQ(p.Rows[0].PropMap.at("extra"), "x, y");
  EXPECT_EQ(p.Rows[0].Lists.at("extra"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p.Rows[0].Modified, r.Modified);
}

TEST_F(IndexTest, UpsertsReachTheListingBeforeAndAfterLoad) {
  ASSERT_TRUE(store_->Upsert(MakeRow("early.event")));
  EXPECT_EQ(PathsOf(List({})), std::vector<std::string>{"early.event"});
  ASSERT_TRUE(store_->Upsert(MakeRow("late.event")));
  EXPECT_EQ(List({}).Total, 2);
  auto paths = store_->Paths("event").value();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"early.event", "late.event"}));
  EXPECT_TRUE(store_->Paths("note").value().empty());
}

TEST_F(IndexTest, FieldsCoreCountsAndExtras) {
  Type t;
  t.ID = "event";
  t.Columns = std::vector<std::string>{"title", "status"};
  t.Labels["status"] = "State";
  for (const char* k : {"status", "place", "title"}) t.Fields.push_back(FieldDef{.Key = k, .Kind = "string"});
  Row a = MakeRow("a.event", {{"status", 0, "draft"}, {"place", 1, "Oslo"}, {"zeta", 2, "1"}, {"alpha", 3, "q"}});
  a.Title = "Same";
  a.Blocks = 2;
  Row b = MakeRow("b.event", {{"status", 0, "draft"}, {"alpha", 1, "r"}});
  b.Title = "Same";
  b.Cover = "c.jpg";
  b.Modified = base::Time::Date(2026, 1, 1);
  Row c = MakeRow("c.event", {{"status", 0, ""}});
  c.Title = "";
  ASSERT_TRUE(store_->Warm());
  ASSERT_TRUE(store_->UpsertBatch({a, b, c}));

  auto fields = store_->Fields("event", &t).value();
  EXPECT_EQ(fields, (std::vector<Field>{
                        {"title", "Title", true, 2, 1},
                        {"status", "State", true, 2, 1},
                        {"modified", "Modified", true, 3, 2},
                        {"file", "File", true, 3, 3},
                        {"blocks", "Blocks", true, 3, 2},
                        {"broken", "Broken", true, 3, 0},
                        {"cover", "Cover", true, 1, 1},
                        {"excerpt", "Excerpt", true, 0, 0},
                        {"alpha", "Alpha", false, 2, 2},
                        {"place", "Place", true, 1, 1},
                        {"zeta", "Zeta", false, 1, 1},
                    }));
  // The cached extras are dropped by the next write.
  ASSERT_TRUE(store_->Delete("a.event"));
  fields = store_->Fields("event", &t).value();
  ASSERT_EQ(fields.size(), 9u);
  EXPECT_EQ(fields.back(), (Field{"alpha", "Alpha", false, 1, 1}));
  EXPECT_EQ(store_->Fields("", nullptr).value().front(), (Field{"title", "title", true, 1, 1}));
}

TEST_F(IndexTest, MalformedRowIsSkippedAndReported) {
  ASSERT_TRUE(store_->UpsertBatch({MakeRow("good.event", {{"k", 0, "v"}}), MakeRow("bad.event", {{"k", 0, "v"}})}));
  {
    auto conn = base::sqlite::Conn::Open(StorePath(dir_)).value();
    ASSERT_TRUE(conn.Run("UPDATE docs SET modified = 'yesterday' WHERE path = 'bad.event'"));
    ASSERT_TRUE(conn.Run("INSERT INTO docs VALUES ('event', 'text.event', 'n', 't', '', '', 'many', "
                         "'2026-09-07T09:00:00Z')"));
  }
  std::vector<std::string> skipped;
  store_ = Open([&](std::string_view path, const Error& err) {
    skipped.push_back(std::string(path) + ": " + err.Message());
  });
  ASSERT_TRUE(store_->Warm());
  EXPECT_EQ(PathsOf(List({})), std::vector<std::string>{"good.event"});
  ASSERT_EQ(skipped.size(), 2u);
  std::sort(skipped.begin(), skipped.end());
  EXPECT_TRUE(skipped[0].starts_with("bad.event: doctypes: skipped index row \"bad.event\": parsing time"))
      << skipped[0];
  EXPECT_TRUE(skipped[1].starts_with("text.event: ")) << skipped[1];
  EXPECT_EQ(store_->Facets("event", {"k"}).Values["k"], (std::vector<PropValue>{{"v", 1}}));
}

TEST_F(IndexTest, ReadersAndWritersTogether) {
  ASSERT_TRUE(store_->Warm());
  std::jthread writer([&] {
    for (int i = 0; i < 50; i++) {
      Row r = MakeRow("w" + std::to_string(i) + ".event", {{"n", 0, std::to_string(i % 3)}});
      ASSERT_TRUE(store_->Upsert(r));
    }
  });
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        auto p = store_->List("event", ListOpts{.Sort = "n", .Limit = 5});
        ASSERT_TRUE(p);
        (void)store_->Facets("event", {"n"});
        (void)store_->Fields("event", nullptr);
      }
    });
  }
  writer.join();
  readers.clear();
  EXPECT_EQ(List({}).Total, 50);
}

}  // namespace
}  // namespace zar::doctypes
