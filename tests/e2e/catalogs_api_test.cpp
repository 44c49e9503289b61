// The catalogue routes on a real `zar serve`: the list, run control through the guards,
// and a read-only server with sign-in, where the configuration write is refused and the
// reads keep working.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "served.h"

namespace zar::e2e {
namespace {

class CatalogsServed : public ServedProject {
 protected:
  // A catalogue declared in the registry file itself: this build has no extractor that
  // a configuration through the API could name.
  void Declare(const std::string& id) {
    dir_.Write(".zevarizov/catalog-registry.json",
               R"([{"id":")" + id + R"(","provider_id":"acme.papers/text","scopes":{},"enabled":true}])" "\n");
  }
};

TEST_F(CatalogsServed, ListAndRunControl) {
  Serve();
  Reply list = Get("/api/v1/catalogs");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]\n");
  EXPECT_EQ(list.Header("content-type"), "application/json; charset=utf-8");
  // The program's own text extractor, from its included plugin set.
  const std::string providers = Get("/api/v1/catalogs/providers").body;
  EXPECT_EQ(providers.rfind(R"([{"plugin_id":"zar.catalog.text","contribution_id":"text",)", 0), 0u) << providers;
  Reply empty = Http(port_, "PUT", "/api/v1/catalogs/papers", {}, "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "invalid catalog configuration\n");
  EXPECT_EQ(Http(port_, "PUT", "/api/v1/catalogs/papers", {}, R"({"provider_id":"acme.papers/text"})").body,
            "catalog provider is not enabled, approved, and granted\n");

  for (const char* action : {"stop", "Pause"}) {
    Reply r = Post(std::string("/api/v1/catalogs/nothing/runs/") + action, "");
    EXPECT_EQ(r.status, 400) << action;
    EXPECT_EQ(r.body, "unknown catalog run action\n");
  }
  EXPECT_EQ(Post("/api/v1/catalogs/nothing/runs", "").status, 409);
  EXPECT_EQ(Get("/api/v1/catalogs/nothing/runs").status, 404);
  EXPECT_EQ(Get("/api/v1/catalogs/nothing/search?q=tax").status, 400);

  Declare("papers");
  Reply no_run = Post("/api/v1/catalogs/papers/runs/pause", "");
  EXPECT_EQ(no_run.status, 409);
  EXPECT_EQ(no_run.body, "catalog has no run\n");
  Reply started = Post("/api/v1/catalogs/papers/runs", "");
  EXPECT_EQ(started.status, 200) << started.body;
  // No plugin serves the extractor here: the server's catalogue worker pauses the run,
  // which it may already have done by the time the start is answered.
  EXPECT_TRUE(started.body.find("\"state\":\"running\"") != std::string::npos ||
              started.body.find("\"state\":\"paused\"") != std::string::npos)
      << started.body;
  std::string status;
  for (int i = 0; i < 600 && status.find("\"state\":\"paused\"") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = Get("/api/v1/catalogs/papers/runs").body;
  }
  EXPECT_NE(status.find("\"state\":\"paused\""), std::string::npos) << status;
  Reply cancelled = Post("/api/v1/catalogs/papers/runs/cancel", "");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, "{\"state\":\"cancel\"}\n");
  EXPECT_EQ(Get("/api/v1/research/search?catalogs=papers,%20papers&q=tax&limit=ten").body, "{\"items\":[]}\n");
}

TEST_F(CatalogsServed, ReadOnlyServerRefusesTheWriteAndKeepsTheReads) {
  dir_.Write("pw.txt", "s3cret\n");
  ASSERT_EQ(RunIn(dir_, {"user", "passwd", "admin", "--password-stdin"}, dir_ / "pw.txt").code, 0);
  ASSERT_EQ(RunIn(dir_, {"user", "add", "writer", "--allow", "read,write", "--password-stdin"}, dir_ / "pw.txt").code,
            0);
  Declare("papers");
  ASSERT_EQ(RunIn(dir_, {"scan"}).code, 0);
  port_ = FreePort();
  ASSERT_GT(port_, 0);
  Ran up = RunIn(dir_, {"serve", "-d", "--read-only", "--port", std::to_string(port_)});
  ASSERT_EQ(up.code, 0) << up.err;

  Reply login = Http(port_, "POST", "/api/v1/login", {}, R"({"name":"writer","password":"s3cret"})");
  std::string cookie = login.Header("set-cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_FALSE(cookie.empty()) << login.status << " " << login.body;
  EXPECT_EQ(Get("/api/v1/catalogs").status, 401);
  Reply refused = Http(port_, "PUT", "/api/v1/catalogs/papers", {{"Cookie", cookie}},
                       R"({"provider_id":"acme.papers/text","enabled":false})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "server is read-only\n");
  Reply listed = Get("/api/v1/catalogs", {{"Cookie", cookie}});
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"id\":\"papers\""), std::string::npos);
  EXPECT_EQ(Get("/api/v1/catalogs/papers/browse", {{"Cookie", cookie}}).body, "{\"items\":[]}\n");
  EXPECT_EQ(Get("/api/v1/research/search?catalogs=papers&q=tax", {{"Cookie", cookie}}).status, 200);
}

// The command's own process beside a running server: the server's worker takes up a run
// the command started, and the command then reads what the worker made of it.
TEST_F(CatalogsServed, TheCatalogCommandBesideTheServer) {
  int code = -1;
  EXPECT_EQ(Tool({kServedZar, "catalog"}, &code), "");
  EXPECT_EQ(code, 2);
  EXPECT_EQ(ToolErr(), "zar: usage: zar catalog list|configure|run|status|pause|resume|cancel|search\n");
  zar::testing::TempDir outside{"zar-catalog-outside-"};
  Tool({kServedZar, "--root", outside / "missing", "catalog", "list"}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(ToolErr().rfind("zar: ", 0), 0u) << ToolErr();

  Declare("papers");
  Serve();
  std::string run = Tool({kServedZar, "catalog", "run", "papers"}, &code);
  ASSERT_EQ(code, 0) << ToolErr();
  EXPECT_EQ(run.rfind("{ID:", 0), 0u) << run;
  EXPECT_NE(run.find("State:running"), std::string::npos) << run;
  // No plugin host serves the extractor, so the server's worker pauses the run.
  std::string status;
  for (int i = 0; i < 600 && status.find(R"("state":"paused")") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = Tool({kServedZar, "catalog", "status", "papers", "--json"}, &code);
  }
  EXPECT_EQ(code, 0) << ToolErr();
  EXPECT_NE(status.find(R"("state":"paused")"), std::string::npos) << status;
  EXPECT_EQ(status.find('\n'), status.size() - 1) << status;  // one compact line
  EXPECT_EQ(Tool({kServedZar, "catalog", "cancel", "papers"}, &code), "map[state:cancel]\n");
  EXPECT_EQ(code, 0) << ToolErr();
}

}  // namespace
}  // namespace zar::e2e
