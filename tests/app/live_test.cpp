// The engine's live site: host bindings, the query's page/asof/snapshot under explicit
// request fields, the renderer's hooks over typed documents and collections, the one
// live cache that index events empty, and snapshots.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/site/project_site.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "project/init.h"
#include "project_fixture.h"
#include "app/save/project_saves.h"

namespace zar::app::testing {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TEST(SiteForHost, MatchesBindingRows) {
  std::vector<config::SiteBind> sites = {
      {"example.org:80", "port.sitetree", ""},   {" 127.0.0.1 ", "  ", ""},   {"127.0.0.1", "local.sitetree", "/docs"},
      {"DOCS.Example.org", "docs.sitetree", ""}, {"::1", "six.sitetree", ""},
  };
  struct Case {
    std::string_view host;
    std::string_view tree;  // "" for none
  };
  for (const Case& c : std::initializer_list<Case>{{"127.0.0.1:7390", "local.sitetree"},
                                                   {" docs.example.ORG ", "docs.sitetree"},
                                                   {"[::1]:7390", "six.sitetree"},
                                                   {"[::1", ""},
                                                   {"example.org:80", ""},
                                                   {"example.org", ""},
                                                   {"", ""}}) {
    auto got = SiteForHost(c.host, sites);
    EXPECT_EQ(got ? got->Tree : std::string(), c.tree) << c.host;
  }
  EXPECT_EQ(SiteForHost("127.0.0.1", sites)->Prefix, "/docs");
}

class LiveEngineTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    project::InitResult r = project::InitWith(root_, project::DefaultInitOptions(root_));
    ASSERT_TRUE(r.Err.has_value()) << r.Err.error().Message();
    Write(
        "notes/a.Article",
        R"({"title":"Typed","published":"2024-03-01","status":"published","blocks":[{"type":"text","text":"Typed words."}]})");
    Write("posts/one.article",
          R"({"title":"One","published":"2024-03-01","status":"published","blocks":[{"type":"text","text":"x"}]})");
    Write("posts/two.article",
          R"({"title":"Two","published":"2024-04-01","status":"published","blocks":[{"type":"text","text":"y"}]})");
    tree("Home");
    std::ofstream(base::Join(root_, ".zevarizov/config.toml"), std::ios::app)
        << "\n[[sites]]\nhost = \"127.0.0.1\"\ntree = \"site.sitetree\"\nprefix = \"/site\"\n";
  }
  void Write(std::string_view rel, std::string_view data) const { WriteFile(base::Join(root_, rel), data); }
  void tree(std::string_view home_title) const {
    Write("site.sitetree", R"({"root":"home","nodes":[
      {"id":"home","type":"page","title":")" +
                               std::string(home_title) + R"("},
      {"id":"typed","type":"page","parent":"home","title":"Typed","slots":{"body":{"file":"notes/a.Article"}}},
      {"id":"list","type":"page","parent":"home","title":"List","slots":{"body":{"query":{"from":"posts","limit":1}}}},
      {"id":"posts","type":"collection","parent":"home","title":"Posts","collect":{"folder":"posts"}}]})");
  }
  static std::string title(const site::LiveAnswer& a) {
    const std::string& h = a.result.HTML;
    size_t at = h.find("<title>");
    if (at == std::string::npos) return "status " + std::to_string(a.result.Status);
    return h.substr(at + 7, h.find("</title>") - at - 7);
  }
};

TEST_F(LiveEngineTest, ChoosesTheTreeByNameOrHostBinding) {
  Engine& e = Open();
  LiveRequest by_host;
  by_host.Host = "127.0.0.1:7390";
  by_host.Path = "/";
  site::LiveAnswer a = e.Site().Live(by_host);
  EXPECT_EQ(a.result.Status, 200);
  EXPECT_TRUE(has(a.result.HTML, "href=\"/site/list/\"")) << "the binding's prefix applies";

  by_host.Prefix = "/mine";
  EXPECT_TRUE(has(e.Site().Live(by_host).result.HTML, "href=\"/mine/list/\""));

  LiveRequest unbound;
  unbound.Host = "example.org";
  site::LiveAnswer none = e.Site().Live(unbound);
  EXPECT_EQ(none.result.Status, 400);
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->Message(), "not a site tree");

  Write("other.sitetree", R"({"root":"o","nodes":[{"id":"o","type":"page","title":"Other"}]})");
  LiveRequest named = by_host;
  named.Tree = "other.sitetree";
  EXPECT_EQ(title(e.Site().Live(named)), "Other") << "a named tree wins over the binding";
}

TEST_F(LiveEngineTest, QueryValuesUnderExplicitFields) {
  Engine& e = Open();
  LiveRequest req;
  req.Tree = "site.sitetree";
  req.Path = "/list/";
  req.Query = "?page=2&asof=2026-01-31&snapshot=%zz&x";
  site::LiveAnswer paged = e.Site().Live(req);
  ASSERT_EQ(paged.result.Status, 200) << (paged.err ? paged.err->Message() : "");
  EXPECT_TRUE(paged.result.NoIndex);
  EXPECT_TRUE(has(paged.result.HTML, "/posts/one/")) << "page 2 of newest first";

  req.Page = 1;
  EXPECT_FALSE(e.Site().Live(req).result.NoIndex) << "the request's page wins";

  ASSERT_TRUE(e.Site().SnapshotSite("site.sitetree"));
  auto snaps = site::ListSnapshots(root_, "site.sitetree");
  ASSERT_TRUE(snaps && snaps->size() == 1);
  tree("Changed");
  LiveRequest snap;
  snap.Tree = "site.sitetree";
  snap.Query = "snapshot=" + (*snaps)[0].ID;
  EXPECT_EQ(title(e.Site().Live(snap)), "Home");
  snap.Snapshot = "20990101T000000Z";
  EXPECT_EQ(e.Site().Live(snap).result.Status, 404) << "the request's snapshot wins";
  EXPECT_EQ(e.Site().SnapshotSite("notes/a.Article").error().Message(), "not a site tree");
}

TEST_F(LiveEngineTest, TypedDocumentsRenderByTheirExtension) {
  Engine& e = Open();
  LiveRequest req;
  req.Tree = "site.sitetree";
  req.Path = "/typed/";
  site::LiveAnswer a = e.Site().Live(req);
  ASSERT_EQ(a.result.Status, 200);
  EXPECT_TRUE(has(a.result.HTML, "Typed words.")) << a.result.HTML;
}

TEST_F(LiveEngineTest, IndexEventsEmptyTheCache) {
  Engine& e = Open();
  LiveRequest req;
  req.Tree = "site.sitetree";
  EXPECT_EQ(title(e.Site().Live(req)), "Home");
  tree("Edited");
  EXPECT_EQ(title(e.Site().Live(req)), "Home") << "cached";
  Write("notes/b.txt", "old");
  auto saved = e.Saves().Save(Bg(), "notes/b.txt", "text", Precondition{});
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(title(e.Site().Live(req)), "Edited");
}

}  // namespace
}  // namespace zar::app::testing
