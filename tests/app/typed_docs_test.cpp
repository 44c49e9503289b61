// Typed documents in the engine: their two indexes, the catalogue, views and renders,
// starters, listings and bulk field edits.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/errors.h"
#include "app/types/typed_index.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "doctypes/store.h"
#include "files/docs/canvas.h"
#include "files/scan/scanner.h"
#include "project_fixture.h"
#include "app/events/hub.h"
#include "app/index/file_index.h"
#include "app/moves/project_moves.h"
#include "app/refs/project_refs.h"
#include "app/save/project_saves.h"
#include "app/search/project_search.h"
#include "app/types/project_types.h"

namespace zar::app::testing {
namespace {

class TypedDocsTest : public ProjectTest {
 protected:
  // A project type ".trip" with a rewritable list field "tags" and a file list.
  void PutTripType() {
    std::string dir = base::Join(root_, "_zar", "types", "trip");
    WriteFile(base::Join(dir, "type.toml"), "id = \"trip\"\nextension = \".trip\"\n");
    WriteFile(base::Join(dir, "schema.toml"),
              "[field.title]\nkind = \"string\"\nrequired = true\n\n[field.tags]\nkind = \"string-list\"\n"
              "rewrite = true\n\n[field.files]\nkind = \"file-list\"\n");
    WriteFile(base::Join(dir, "listing.toml"), "facets = [\"tags\"]\n");
    WriteFile(base::Join(dir, "editor.toml"), "# none\n");
    WriteFile(base::Join(dir, "starter.json"), "{\"title\": \"New trip\"}\n");
    WriteFile(base::Join(dir, "templates", "full.html"), "<h1>{{title}}</h1>");
  }
  Engine& Scanned() {
    Engine& e = engine_ ? *engine_ : Open();
    auto [totals, st] = e.Index().ScanVolumeWithOptions(Bg(), "home");
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return e;
  }
  std::vector<std::string> RowPaths(std::string_view type = "") {
    auto lk = engine_->lock();
    auto store = engine_->core().ensureTypeStore();
    EXPECT_TRUE(store.has_value());
    lk.unlock();
    auto paths = (*store)->Paths(type).value();
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  std::vector<std::string> Hits(std::string_view query) {
    files::BrowseOpts o;
    auto got = engine_->Search().SearchModeOpts(Bg(), query, "words", "", {}, o);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    std::vector<std::string> out;
    for (const auto& f : got->Files) out.push_back(f.Path);
    return out;
  }
  std::string Read(std::string_view rel) {
    return base::ReadFileLimited(base::Join(root_, rel), 1 << 20).value_or("<missing>");
  }
};

TEST_F(TypedDocsTest, HomeScanIndexesTypedDocumentsByTheirText) {
  WriteFile(base::Join(root_, "trip.event"),
            R"({"title":"Lisbon","when":[{"start":"2026-09-07T09:00:00Z","end":"2026-09-07T10:00:00Z"}],)"
            R"("hidden":"zebraword"})");
  WriteFile(base::Join(root_, "broken.article"), R"({"title": "quokka", )");
  WriteFile(base::Join(root_, "docs", "a.note"), R"({"title":"A note","body":"walrus"})");
  WriteFile(base::Join(root_, "plain.txt"), "nothing typed");
  Engine& e = Scanned();

  EXPECT_EQ(RowPaths(), (std::vector<std::string>{"broken.article", "docs/a.note", "trip.event"}));
  EXPECT_EQ(Hits("Lisbon"), (std::vector<std::string>{"@home/trip.event"}));
  EXPECT_TRUE(Hits("walrus").size() == 1u);
  // Unknown members and unreadable documents never reach the full-text index.
  EXPECT_TRUE(Hits("zebraword").empty());
  EXPECT_TRUE(Hits("quokka").empty());

  auto listed = e.Types().ListDocs(Bg(), "article", "", "", "", 0, 0, {}, {});
  ASSERT_TRUE(listed.status.has_value()) << listed.status.error().Message();
  ASSERT_EQ(listed.listing.Docs.size(), 1u);
  EXPECT_EQ(listed.listing.Docs[0].Title, "broken.article");
  EXPECT_EQ(listed.listing.Docs[0].Excerpt, "");
  EXPECT_EQ(listed.listing.Docs[0].Blocks, 0);

  // Removing a folder drops its rows; a scan of another volume leaves the index alone.
  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "docs")).has_value());
  ASSERT_TRUE(e.Index().Apply(Bg(), {"docs"}).has_value());
  EXPECT_EQ(RowPaths(), (std::vector<std::string>{"broken.article", "trip.event"}));
  std::string vol = Outside("vol");
  WriteFile(base::Join(vol, "other.note"), R"({"title":"elsewhere"})");
  ASSERT_TRUE(e.Close().has_value());
  engine_.reset();
  AddVolume("vol", vol);
  Open();
  auto [t, st] = engine_->Index().ScanVolumeWithOptions(Bg(), "vol");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(RowPaths(), (std::vector<std::string>{"broken.article", "trip.event"}));
  // A home scan that finds no typed document empties the index.
  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "broken.article")).has_value());
  ASSERT_TRUE(base::RemoveAll(base::Join(root_, "trip.event")).has_value());
  Scanned();
  EXPECT_TRUE(RowPaths().empty());
}

TEST_F(TypedDocsTest, ChangedFilesFollowInTheTypeIndex) {
  WriteFile(base::Join(root_, "a.note"), R"({"title":"First"})");
  Engine& e = Scanned();
  WriteFile(base::Join(root_, "a.note"), R"({"title":"Second"})");
  ASSERT_TRUE(e.Index().Apply(Bg(), {"a.note"}).has_value());
  auto listed = e.Types().ListDocs(Bg(), "note", "", "", "", 0, 0, {}, {});
  ASSERT_EQ(listed.listing.Docs.size(), 1u);
  EXPECT_EQ(listed.listing.Docs[0].Title, "Second");
  // The same name in another volume is not a home document: the home row stays.
  std::string vol = Outside("v2");
  ASSERT_TRUE(e.Close().has_value());
  engine_.reset();
  AddVolume("v2", vol);
  Open();
  WriteFile(base::Join(vol, "a.note"), R"({"title":"Other"})");
  ASSERT_TRUE(engine_->Index().Apply(Bg(), {"@v2/a.note"}).has_value());
  ASSERT_TRUE(base::RemoveAll(base::Join(vol, "a.note")).has_value());
  ASSERT_TRUE(engine_->Index().Apply(Bg(), {"@v2/a.note"}).has_value());
  EXPECT_EQ(RowPaths(), (std::vector<std::string>{"a.note"}));
}

TEST_F(TypedDocsTest, CrunchingStopsAtCancellationKeepingWrittenBatches) {
  Engine& e = Open();
  std::vector<std::string> paths;
  for (int i = 0; i < 150; ++i) {
    std::string rel = "n" + std::to_string(1000 + i) + ".note";
    WriteFile(base::Join(root_, rel), R"({"title":"t"})");
    paths.push_back(rel);
  }
  auto [ctx, cancel] = base::WithCancel(Bg());
  int64_t seen = 0;
  Status st = crunchDocs(e.core(), ctx, paths, [&](int64_t done, const std::string&) {
    seen = done;
    if (done == 120) cancel();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(seen, 120);
  EXPECT_EQ(RowPaths().size(), 100u);
}

TEST_F(TypedDocsTest, CatalogueCacheAndEntityTag) {
  Engine& e = Open();
  std::string etag = e.Types().TypesETag();
  ASSERT_GE(etag.size(), 66u);
  EXPECT_EQ(etag.front(), '"');
  std::string id = etag.substr(1, etag.size() - 2);
  std::string cache = base::Join(root_, ".zevarizov", "cache", "types", id + ".json");
  auto first = e.Types().TypesForHTTP();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->size(), 5u);
  EXPECT_TRUE(base::Exists(cache));
  // A cache file naming another identity is ignored and written again.
  WriteFile(cache, R"({"identity":"other","types":[]})");
  EXPECT_EQ(e.Types().TypesForHTTP()->size(), 5u);
  EXPECT_NE(Read(base::Join(".zevarizov", "cache", "types", id + ".json")).find(id), std::string::npos);

  auto off = e.Types().SetTypeEnabled(" note ", false);
  ASSERT_TRUE(off.has_value()) << off.error().Message();
  EXPECT_FALSE(off->Enabled);
  EXPECT_NE(Read("_zar/types/note/type.toml").find("enabled = false"), std::string::npos);
  EXPECT_FALSE(base::Exists(cache));
  EXPECT_NE(e.Types().TypesETag(), etag);
  EXPECT_EQ(e.Types().SetTypeEnabled("nope", true).error().Message(), "unknown document type");
}

TEST_F(TypedDocsTest, ViewsAndRenders) {
  PutTripType();
  WriteFile(base::Join(root_, "pics", "p.jpg"), "jpeg");
  WriteFile(base::Join(root_, "t.trip"),
            R"({"title":"Porto","files":[{"file":"pics/p.jpg"},{"file":"@nowhere/x.jpg"}]})");
  Engine& e = Open();
  auto view = e.Types().TypeDoc(Bg(), "trip", "t.trip");
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  EXPECT_EQ(view->Path, "@home/t.trip");
  ASSERT_EQ(view->Files.size(), 2u);
  auto target = [&](size_t i) { return json::Encode(*view->Files[i].Target).value(); };
  EXPECT_EQ(target(0), R"({"path":"@home/pics/p.jpg","exists":true,"name":"p.jpg","size":4})");
  EXPECT_EQ(target(1), R"({"path":"@nowhere/x.jpg","exists":false,"name":"x.jpg"})");

  struct Case {
    std::string role;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"", "<h1>Porto</h1>"},
                                         {"Full ", "<h1>Porto</h1>"},
                                         {"card", "unknown trip template \"card\""}}) {
    auto html = e.Types().TypeRender(Bg(), "trip", "t.trip", c.role);
    EXPECT_EQ(html ? *html : html.error().Message(), c.want) << c.role;
  }
  auto body = e.Types().TypeRenderBody(Bg(), "trip", "new/unsaved.trip", "", R"({"title":"Draft"})");
  EXPECT_EQ(body.value_or("<error>"), "<h1>Draft</h1>");
  EXPECT_EQ(e.Types().TypeRenderBody(Bg(), "trip", "a.note", "", "{}").error().Message(), "not a typed document");
}

TEST_F(TypedDocsTest, StartersOfNewFiles) {
  PutTripType();
  Engine& e = Open();
  struct Case {
    std::string path;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"a/Board.CANVAS", files::DefaultCanvas()},
                                         {"x.txt", ""},
                                         {"t.trip", "{\"title\": \"New trip\"}"},
                                         {"p.playlist", "{\"title\":\"Untitled playlist\",\"tracks\":[]}\n"}}) {
    EXPECT_EQ(e.Types().starterFor(c.path), c.want) << c.path;
  }
  auto made = e.Moves().Create(Bg(), "", "Board.canvas");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(Read("Board.canvas"), files::DefaultCanvas());
}

TEST_F(TypedDocsTest, QueryListingsHoldAtMostTheHundredNewest) {
  for (int i = 0; i < 105; ++i) {
    WriteFile(base::Join(root_, "n" + std::to_string(100 + i) + ".note"), R"({"title":"alpha note"})");
  }
  Engine& e = Scanned();
  auto q = e.Types().ListDocs(Bg(), "note", " alpha ", "", "", 0, 0, {}, {});
  ASSERT_TRUE(q.status.has_value()) << q.status.error().Message();
  EXPECT_EQ(q.listing.Docs.size(), 100u);
  EXPECT_EQ(q.listing.Q, "alpha");
  EXPECT_EQ(e.Types().ListDocs(Bg(), "note", "", "", "", 0, 0, {}, {}).listing.Docs.size(), 105u);
  auto none = e.Types().ListDocs(Bg(), "note", "nomatch", "", "", 0, 0, {}, {});
  EXPECT_TRUE(none.listing.Docs.empty());
  EXPECT_EQ(none.listing.Total, 0);
  EXPECT_FALSE(none.listing.Fields.empty());
  auto past = e.Types().ListDocs(Bg(), "note", "", "", "", 500, 10, {}, {});
  EXPECT_TRUE(past.listing.Docs.empty());
  EXPECT_EQ(past.listing.Total, 105);
  auto excluded = e.Types().ListDocs(Bg(), "note", "", "", "", 0, 0, {}, {"home"});
  EXPECT_TRUE(excluded.listing.Docs.empty());
}

TEST_F(TypedDocsTest, FiltersAndBrokenListing) {
  WriteFile(base::Join(root_, "pics", "ok.jpg"), "jpeg");
  WriteFile(base::Join(root_, "a.article"),
            R"({"title":"A","categories":["x"],"authors":["ann"],"blocks":[{"type":"file","file":"gone1.jpg"},)"
            R"({"type":"file","file":"gone2.jpg"}]})");
  WriteFile(base::Join(root_, "b.article"),
            R"({"title":"B","categories":["x"],"blocks":[{"type":"file","file":"gone3.jpg"}]})");
  WriteFile(base::Join(root_, "c.article"),
            R"({"title":"C","authors":["bob"],"blocks":[{"type":"file","file":"pics/ok.jpg"}]})");
  Engine& e = Scanned();
  auto titles = [](const TypeListing& l) {
    std::vector<std::string> out;
    for (const auto& d : l.Docs) out.push_back(d.Title);
    return out;
  };
  // Only the filter key that sorts first applies: "authors" before "categories".
  auto two = e.Types().ListDocs(Bg(), "article", "", "title", "asc", 0, 0, {{"categories", "x"}, {"authors", "ann"}}, {});
  EXPECT_EQ(titles(two.listing), (std::vector<std::string>{"A"}));
  auto lacking = e.Types().ListDocs(Bg(), "article", "", "title", "asc", 0, 0, {{"authors", "_none"}}, {});
  EXPECT_EQ(titles(lacking.listing), (std::vector<std::string>{"B"}));

  auto broken = e.Types().ListDocs(Bg(), "article", "", "", "", 0, 0, {{"broken", "true"}}, {});
  ASSERT_TRUE(broken.status.has_value()) << broken.status.error().Message();
  EXPECT_EQ(titles(broken.listing), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(broken.listing.Docs[0].Broken, 2);
  EXPECT_EQ(broken.listing.Sort, "broken");
  auto asc = e.Types().ListDocs(Bg(), "article", "", "broken", "ASC", 0, 0, {{"broken", "maybe"}}, {});
  EXPECT_EQ(titles(asc.listing), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(asc.listing.Order, "asc");
}

TEST_F(TypedDocsTest, RewritesKeepOneSupersededVersionPerFile) {
  WriteFile(base::Join(root_, "a.article"),
            R"({"title":"A","categories":["draft","x","draft"],"n":1.50,"blocks":[{"type":"text","text":"t"}]})");
  WriteFile(base::Join(root_, "b.article"), R"({"title":"B","categories":["draft"],"blocks":[]})");
  Engine& e = Scanned();
  auto [res, st] = e.Refs().RewriteTypeField(Bg(), "article", "categories", " draft ", "final");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(res.Rewritten, 2);
  EXPECT_EQ(Read("a.article"),
            "{\n  \"blocks\": [\n    {\n      \"text\": \"t\",\n      \"type\": \"text\"\n    }\n  ],\n"
            "  \"categories\": [\n    \"final\",\n    \"x\"\n  ],\n  \"n\": 1.50,\n  \"title\": \"A\"\n}\n");
  for (const char* p : {"a.article", "b.article"}) {
    auto versions = e.Saves().Versions(Bg(), p);
    ASSERT_TRUE(versions.has_value());
    ASSERT_EQ(versions->size(), 1u) << p;
    EXPECT_EQ((*versions)[0].Reason, "superseded");
  }
  auto same = e.Refs().RewriteTypeField(Bg(), "article", "categories", "x", "x");
  EXPECT_EQ(same.first.Rewritten, 0);

  struct Case {
    std::string key, from;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"tags", "x", "field cannot be rewritten"},
                                         {"status", "x", "field cannot be rewritten"},
                                         {"tags", " ", "category required"}}) {
    EXPECT_EQ(e.Refs().RewriteTypeField(Bg(), "article", c.key, c.from, "y").second.error().Message(), c.want);
  }
  EXPECT_EQ(e.Refs().ApplyTypeField(Bg(), "article", "tags", "v", {}).second.error().Message(),
            "field cannot be rewritten");
  EXPECT_EQ(e.Refs().ApplyTypeField(Bg(), "article", "categories", "v", {}).second.error().Message(),
            "category required");
  EXPECT_EQ(e.Refs().ApplyTypeField(Bg(), "article", "categories", "v", {"a.note"}).first.Applied, 0);
}

TEST_F(TypedDocsTest, GenericEditsKeepNumbersAndReportPartialFailures) {
  PutTripType();
  const std::string big = R"({"title":"T","tags":["a"],"id":123456789012345678901234567890,)"
                          R"("exact":9007199254740993,"files":[{"file":"p.jpg","w":1.0e3}]})";
  WriteFile(base::Join(root_, "a.trip"), big);
  WriteFile(base::Join(root_, "c.trip"), R"({"title":"C"})");
  Engine& e = Scanned();
  auto sub = e.Events().Subscribe();
  auto [res, st] = e.Refs().ApplyTypeField(Bg(), "trip", "tags", "b", {"a.trip", "gone.trip", "c.trip"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(files::ErrNotFound)) << st.error().Message();
  EXPECT_EQ(res.Applied, 1);
  EXPECT_EQ(Read("a.trip"),
            "{\n  \"exact\": 9007199254740993,\n  \"files\": [\n    {\n      \"file\": \"p.jpg\",\n"
            "      \"w\": 1.0e3\n    }\n  ],\n  \"id\": 123456789012345678901234567890,\n  \"tags\": [\n"
            "    \"a\",\n    \"b\"\n  ],\n  \"title\": \"T\"\n}\n");
  EXPECT_EQ(Read("c.trip"), R"({"title":"C"})");
  // The document saved before the failure is announced all the same.
  std::vector<std::string> announced;
  while (auto ev = sub.Events->TryReceive()) {
    if (ev->Reason == "save") announced.insert(announced.end(), ev->Paths.begin(), ev->Paths.end());
  }
  EXPECT_EQ(announced, (std::vector<std::string>{"@home/a.trip"}));
  sub.Cancel();
}

}  // namespace
}  // namespace zar::app::testing
