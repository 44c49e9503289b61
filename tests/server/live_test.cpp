// The live site server's handler over a real project through the engine: one tree with
// its host check and prefix, bindings mode by Host, the answers of writeLive, the
// preview path split, the start rules and a run that stops.
#include "server/live/live.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../site/siteproject.h"
#include "app/engine.h"
#include "base/pathutil.h"
#include "net/recorder.h"

namespace zar::server {
namespace {

class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    p.Article("posts/a.article", "A", "2024-01-01");
    p.Article("posts/b.article", "B", "2024-02-01");
    p.Write("img/a.png", "PNGDATA");
    p.Write("img/other.png", "PNG");
    p.Write("site.sitetree", R"({"root":"home","nodes":[
      {"id":"home","type":"page","title":"Home","slots":{"hero":{"file":"img/a.png"}}},
      {"id":"about","type":"page","parent":"home","title":"About"},
      {"id":"list","type":"page","parent":"home","title":"List","slots":{"body":{"query":{"from":"posts","limit":1}}}},
      {"id":"posts","type":"collection","parent":"home","title":"Posts","collect":{"folder":"posts"}}]})");
    p.Write("docs.sitetree", R"({"root":"d","nodes":[{"id":"d","type":"page","title":"Docs"}]})");
    std::ofstream(p.Path(".zevarizov/config.toml"), std::ios::app)
        << "\n[[sites]]\nhost = \"docs.example\"\ntree = \"docs.sitetree\"\nprefix = \"/docs\"\n"
        << "\n[[sites]]\nhost = \"site.example\"\ntree = \"site.sitetree\"\n";
    auto engine = app::Engine::Open(p.Root());
    ASSERT_TRUE(engine) << engine.error().Message();
    engine_ = std::move(*engine);
  }
  void TearDown() override {
    if (engine_) EXPECT_TRUE(engine_->Close());
  }

  net::Recorder get(const net::Handler& h, const std::string& target, const std::string& host = "127.0.0.1:7390") {
    auto r = net::NewRequest("GET", target);
    EXPECT_TRUE(r.has_value());
    r->Host = host;
    net::Recorder w;
    h(w, *r);
    return w;
  }
  net::Handler tree(std::string prefix = "") { return LiveHandler("site.sitetree", std::move(prefix), *engine_, true); }
  static bool has(const net::Recorder& w, std::string_view part) {
    return w.Body().find(part) != std::string::npos;
  }

  site::testing::SiteProject p;
  std::shared_ptr<app::Engine> engine_;
};

TEST_F(LiveServer, OneTreeAnswersPagesFilesAndRobots) {
  net::Handler h = tree();
  net::Recorder root = get(h, "/");
  EXPECT_EQ(root.Code(), 200);
  EXPECT_EQ(root.SentHeaders().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(has(root, "<title>Home</title>"));
  EXPECT_TRUE(has(get(h, "/about"), "<title>About</title>"));

  net::Recorder png = get(h, "/_asset/img/a.png");
  EXPECT_EQ(png.Code(), 200);
  EXPECT_EQ(png.Body(), "PNGDATA");
  EXPECT_EQ(png.SentHeaders().Get("Content-Type"), "image/png");
  EXPECT_EQ(get(h, "/_asset/img/other.png").Code(), 404);
  EXPECT_EQ(get(h, "/_asset/.zevarizov/config.toml").Code(), 404);

  net::Recorder later = get(h, "/list/?page=2");
  EXPECT_EQ(later.Code(), 200);
  EXPECT_EQ(later.SentHeaders().Get("X-Robots-Tag"), "noindex");
  EXPECT_TRUE(get(h, "/list/").SentHeaders().Get("X-Robots-Tag").empty());

  net::Recorder missing = get(h, "/nothing/");
  EXPECT_EQ(missing.Code(), 404);
  EXPECT_EQ(missing.Body(), site::kNotFoundPage);

  net::Recorder not_tree = get(LiveHandler("readme.md", "", *engine_, true), "/");
  EXPECT_EQ(not_tree.Code(), 400);
  EXPECT_TRUE(not_tree.Body().empty());
}

TEST_F(LiveServer, PrefixAndHostChecks) {
  net::Handler h = tree("/site/");
  EXPECT_TRUE(has(get(h, "/site"), "<title>Home</title>"));
  net::Recorder about = get(h, "/site/about/");
  EXPECT_TRUE(has(about, "<title>About</title>"));
  EXPECT_TRUE(has(about, "href=\"/site/list/\""));
  net::Recorder other = get(h, "/other/");
  EXPECT_EQ(other.Code(), 404);
  EXPECT_EQ(other.Body(), "404 page not found\n");

  for (std::string_view host : {"evil.example", "site.example", ""}) {
    net::Recorder w = get(tree(), "/", std::string(host));
    EXPECT_EQ(w.Code(), 421) << host;
    EXPECT_EQ(w.Body(), "invalid host\n");
  }
  EXPECT_EQ(get(LiveHandler("site.sitetree", "", *engine_, false), "/", "evil.example").Code(), 200);
}

TEST_F(LiveServer, BindingsModeServesEveryBoundHost) {
  net::Handler h = LiveHandler("", "", *engine_, true);
  EXPECT_TRUE(has(get(h, "/", "site.example"), "<title>Home</title>"));
  EXPECT_TRUE(has(get(h, "/docs/", "DOCS.example:7390"), "<title>Docs</title>"));
  EXPECT_EQ(get(h, "/", "docs.example").Body(), "404 page not found\n") << "served under its prefix only";
  for (std::string_view host : {"127.0.0.1", "nobody.example"}) {
    net::Recorder w = get(h, "/", std::string(host));
    EXPECT_EQ(w.Code(), 404) << host;
    EXPECT_EQ(w.Body(), "404 page not found\n");
  }
}

TEST(LivePath, Split) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view tree, rest;
  };
  for (const Case& c : std::initializer_list<Case>{{"site/home.sitetree/about/", true, "site/home.sitetree", "/about/"},
                                                   {"/a.SITETREE", true, "a.SITETREE", "/"},
                                                   {"site\\home.sitetree\\x", true, "site/home.sitetree", "/x"},
                                                   {"readme.md", false, "", ""}}) {
    auto got = SplitLivePath(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->first, c.tree) << c.in;
    EXPECT_EQ(got->second, c.rest) << c.in;
  }
}

TEST_F(LiveServer, StartRulesAndARunThatStops) {
  std::ostringstream err;
  LiveOptions o;
  o.Host = "0.0.0.0";
  o.HandleSignals = false;
  o.Stderr = &err;
  EXPECT_EQ(ListenAndLive(base::Context::Background(), *engine_, o).error().Message(),
            "binding to 0.0.0.0 requires --allow-remote");
  EXPECT_TRUE(err.str().empty());

  o.Host = "";
  o.ListenOverride = "127.0.0.1:0";
  auto run = base::WithCancel(base::Context::Background());
  std::string addr;
  o.OnListening = [&](const std::string& a) {
    addr = a;
    run.cancel();
  };
  ASSERT_TRUE(ListenAndLive(run.ctx, *engine_, o).has_value());
  EXPECT_EQ(err.str(), "Live site\nProject: " + engine_->Root + "\nTree: [[sites]]\nListening: http://" + addr + "\n");
}

}  // namespace
}  // namespace zar::server
