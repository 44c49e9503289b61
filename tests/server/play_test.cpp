// The site player server's handler over a real compiled export through the engine,
// the bind rule and the listen address.
#include "server/player/play.h"

#include <gtest/gtest.h>

#include <sstream>

#include "../site/siteproject.h"
#include "app/engine.h"
#include "app/site/project_site.h"
#include "net/recorder.h"
#include "site/compile.h"

namespace zar::server {
namespace {

class PlayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    p.Write("site.sitetree", R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"},
      {"id":"about","type":"page","parent":"home","title":"About"}]})");
    auto res = site::Compile(p.Root(), p.Options());
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    auto engine = app::Engine::Open(p.Root());
    ASSERT_TRUE(engine) << engine.error().Message();
    engine_ = std::move(*engine);
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
  }

  net::Recorder get(const std::string& target, const std::string& host = "127.0.0.1:7380",
                    std::vector<std::pair<std::string, std::string>> headers = {}, bool loopback = true,
                    std::string out = "site") {
    app::Engine* e = engine_.get();
    net::Handler h = playHandler(
        [e, out](std::string_view path, std::string_view raw) { return e->Site().Play(out, path, raw); }, loopback);
    auto r = net::NewRequest("GET", target);
    EXPECT_TRUE(r.has_value());
    r->Host = host;
    for (auto& [k, v] : headers) r->Headers.Set(k, v);
    net::Recorder w;
    h(w, *r);
    return w;
  }

  site::testing::SiteProject p;
  std::shared_ptr<app::Engine> engine_;
};

TEST_F(PlayServer, AnswersPagesFilesAndErrors) {
  net::Recorder page = get("/about/");
  EXPECT_EQ(page.Code(), 200);
  EXPECT_EQ(page.SentHeaders().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Body().find("<title>About</title>"), std::string::npos);

  net::Recorder missing = get("/nope");
  EXPECT_EQ(missing.Code(), 404);
  EXPECT_EQ(missing.SentHeaders().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(missing.Body(), site::kNotFoundPage);

  net::Recorder climbing = get("/assets/../../x");
  EXPECT_EQ(climbing.Code(), 400);
  EXPECT_TRUE(climbing.Body().empty());

  net::Recorder css = get("/assets/default.css");
  EXPECT_EQ(css.Code(), 200);
  EXPECT_EQ(css.SentHeaders().Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.Body(), p.Read("site/assets/default.css"));
  std::string modified = css.SentHeaders().Get("Last-Modified");
  EXPECT_FALSE(modified.empty());
  EXPECT_EQ(get("/assets/default.css", "localhost", {{"If-Modified-Since", modified}}).Code(), 304);
  net::Recorder part = get("/sitemap.xml", "[::1]:80", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(part.Code(), 206);
  EXPECT_EQ(part.Body(), "<?xml");

  // The query text reaches the player's parameters.
  net::Recorder search = get("/search?q=about&page=2");
  EXPECT_EQ(search.Code(), 200);
  EXPECT_NE(search.Body().find("<a href=\"/about/\">About</a>"), std::string::npos) << search.Body();

  net::Recorder robots = get("/robots.txt");
  EXPECT_EQ(robots.SentHeaders().Get("Content-Type"), "text/plain; charset=utf-8");

  // A missing export is a plain-text 400 with the player's message.
  net::Recorder gone = get("/", "127.0.0.1", {}, true, "nowhere");
  EXPECT_EQ(gone.Code(), 400);
  EXPECT_EQ(gone.Body(), "site: nowhere is not a tree or export\n");
}

// The engine keeps the export and its pages between requests: a page answered again
// is the same answer, and a recompile or an edit shows at the next request.
TEST_F(PlayServer, AnswersAgainAsTheExportIsNow) {
  net::Recorder first = get("/about/?x=1");
  net::Recorder again = get("/about/?x=1");
  EXPECT_EQ(again.Code(), first.Code());
  EXPECT_EQ(again.SentHeaders().Get("Content-Type"), first.SentHeaders().Get("Content-Type"));
  EXPECT_EQ(again.Body(), first.Body());

  p.Write("site.sitetree", R"({"root":"home","nodes":[{"id":"home","type":"page","title":"Home"},
    {"id":"about","type":"page","parent":"home","title":"Recompiled"}]})");
  ASSERT_TRUE(site::Compile(p.Root(), p.Options()).has_value());
  EXPECT_NE(get("/about/?x=1").Body().find("<title>Recompiled</title>"), std::string::npos);

  std::string fragment = p.Read("site/_bundle/fragments/about.json");
  size_t at = fragment.find("Recompiled");
  ASSERT_NE(at, std::string::npos) << fragment;
  p.Write("site/_bundle/fragments/about.json", fragment.replace(at, 10, "Hand edited"));
  EXPECT_NE(get("/about/?x=1").Body().find("<title>Hand edited</title>"), std::string::npos);
}

TEST_F(PlayServer, LoopbackBindAnswersOnlyLoopbackHosts) {
  for (std::string_view host : {"localhost", "localhost:7380", "127.0.0.9", "[::1]:7380", "127.0.0.1"}) {
    EXPECT_EQ(get("/", std::string(host)).Code(), 200) << host;
  }
  for (std::string_view host : {"evil.example", "evil.example:7380", "10.0.0.1", ""}) {
    net::Recorder w = get("/", std::string(host));
    EXPECT_EQ(w.Code(), 421) << host;
    EXPECT_EQ(w.Body(), "invalid host\n");
  }
  EXPECT_EQ(get("/", "evil.example", {}, false).Code(), 200);
}

TEST_F(PlayServer, BindRuleAndAddresses) {
  std::ostringstream err;
  PlayOptions o;
  o.Host = "0.0.0.0";
  o.HandleSignals = false;
  o.Stderr = &err;
  EXPECT_EQ(ListenAndPlay(base::Context::Background(), *engine_, o).error().Message(),
            "binding to 0.0.0.0 requires --allow-remote");
  o.Host = "";
  o.Tree = "nope.sitetree";
  EXPECT_FALSE(ListenAndPlay(base::Context::Background(), *engine_, o).has_value());
  EXPECT_TRUE(err.str().empty());

  EXPECT_EQ(playListenAddr("::1", kDefaultPlayPort), "[::1]:7380");
  EXPECT_EQ(playListenAddr("127.0.0.1", 8000), "127.0.0.1:8000");
}

TEST_F(PlayServer, ServesUntilTheRunEndsThenStops) {
  std::ostringstream err;
  PlayOptions o;
  o.HandleSignals = false;
  o.Stderr = &err;
  o.ListenOverride = "127.0.0.1:0";
  auto run = base::WithCancel(base::Context::Background());
  std::string addr;
  o.OnListening = [&](const std::string& a) {
    addr = a;
    run.cancel();
  };
  ASSERT_TRUE(ListenAndPlay(run.ctx, *engine_, o).has_value());
  EXPECT_FALSE(addr.empty());
  EXPECT_EQ(err.str(), "Site player\nProject: " + engine_->Root + "\nExport: site\nListening: http://" + addr + "\n");
}

}  // namespace
}  // namespace zar::server
