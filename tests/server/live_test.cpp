// The live site server's handler over a real project through the engine: one tree with
// its host check and prefix, bindings mode by Host, the answers of writeLive, the
// preview path split, the start rules, a run that stops and the tasks it runs beside it.
#include "server/live/live.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "../site/siteproject.h"
#include "app/engine.h"
#include "app/serve_task.h"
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
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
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

// A task that notes its start (and whether the banner was out), holds the run on a
// thread until its context ends and then reports a failure, and notes its stop (and
// whether the run had ended by then).
class NotingTask final : public app::ServeTask {
 public:
  NotingTask(std::string name, app::ServeStage stage, std::function<void(std::string)> note,
             const std::ostringstream& err)
      : name_(std::move(name)), stage_(stage), note_(std::move(note)), err_(err) {}
  app::ServeStage Stage() const override { return stage_; }
  void Start(app::ServeRun& run) override {
    run_ = &run;
    note_("start " + name_ + (err_.str().find("Listening: http://") == std::string::npos ? " before the banner" : ""));
    run.spawn([&run, this] {
      run.ctx().WaitFor(std::chrono::seconds(30));
      run.reportError(name_, name_, Error(name_ + " ended"));
    });
  }
  void Stop(const base::Context&) override { note_("stop " + name_ + (run_->ctx().Done() ? "" : " while serving")); }

 private:
  std::string name_;
  app::ServeStage stage_;
  std::function<void(std::string)> note_;
  const std::ostringstream& err_;
  app::ServeRun* run_ = nullptr;
};

TEST_F(LiveServer, TasksStartOnceListeningAndEndWithTheRun) {
  std::ostringstream err;
  std::vector<std::string> calls;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  };
  LiveOptions o;
  o.Tree = "site.sitetree";
  o.HandleSignals = false;
  o.Stderr = &err;
  o.ListenOverride = "127.0.0.1:0";
  o.Tasks = {std::make_shared<NotingTask>("watch", app::ServeStage::kServing, note, err),
             std::make_shared<NotingTask>("setup", app::ServeStage::kBeforeListening, note, err)};
  auto run = base::WithCancel(base::Context::Background());
  o.OnListening = [&](const std::string&) {
    note("listening");
    run.cancel();
  };
  ASSERT_TRUE(ListenAndLive(run.ctx, *engine_, o).has_value());
  EXPECT_EQ(calls, (std::vector<std::string>{"start setup", "start watch", "listening", "stop watch", "stop setup"}));
  EXPECT_NE(err.str().find("\nwatch: watch ended\n"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("\nsetup: setup ended\n"), std::string::npos) << err.str();

  // A listener that cannot open starts no task and stops none.
  calls.clear();
  o.ListenOverride = "127.0.0.1:99999";
  EXPECT_FALSE(ListenAndLive(base::Context::Background(), *engine_, o).has_value());
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace zar::server
