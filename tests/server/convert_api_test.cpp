// The conversion route against a real engine whose job runner fails on purpose: a
// runner that could not do the work is answered as unavailable or out of time, not as
// a file with nothing to convert.
#include <gtest/gtest.h>

#include "../support/tempdir.h"
#include "app/core/core.h"
#include "app/engine.h"
#include "base/context.h"
#include "fake_engine.h"
#include "jobs/runner.h"
#include "net/recorder.h"
#include "server/api/project/conventions.h"
#include "server/api/project/convert.h"
#include "server/engine_adapter.h"
#include "server/server.h"

namespace zar::server {
namespace {

using namespace api::project;

class failingRunner final : public jobs::Runner {
 public:
  explicit failingRunner(Error err) : err_(std::move(err)) {}
  zar::Result<jobs::Result> Run(const base::Context&, jobs::Request) override { return Fail(err_); }

 private:
  Error err_;
};

TEST(ConvertAPI, RunnerFailuresAndBodyErrors) {
  zar::testing::TempDir dir{"zar-convert-api-"};
  zar::testing::WriteFile(dir / ".zevarizov/config.toml", "");
  zar::testing::WriteFile(dir / "a.png", "\x89PNG\r\n\x1a\n");
  auto engine = app::Engine::Open(dir.Path());
  ASSERT_TRUE(engine) << engine.error().Message();
  Server s(Server::Options{.Engine = std::make_shared<EngineAdapter>(*engine)});

  struct Case {
    Error job;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Errorf("%w: %s", jobs::ErrWorkerLost, "signal 9"), 503, "jobs: lost the worker: signal 9\n"},
      {Error(jobs::ErrPoolClosed), 503, "jobs: pool is closed\n"},
      {Error(base::ErrDeadlineExceeded), 504, "context deadline exceeded\n"},
      {Error("png: broken"), 422, "convert: nothing to convert: a.png\n"},
  };
  for (const Case& c : cases) {
    (*engine)->core().useRunner(std::make_shared<failingRunner>(c.job));
    net::Recorder w;
    net::Request r = testing::Req("POST", "/api/v1/convert", R"({"src":"a.png","dest":"a.jpg"})");
    handleConvert(s, **engine, w, r);
    EXPECT_EQ(w.Code(), c.status) << c.body;
    EXPECT_EQ(w.Body(), c.body);
  }
  const std::pair<const char*, const char*> bodies[] = {
      {"", "invalid json\n"}, {"[", "invalid json\n"}, {R"({"src":"a.png"})", "src and dest required\n"}};
  for (const auto& [body, answer] : bodies) {
    net::Recorder w;
    net::Request r = testing::Req("POST", "/api/v1/convert", body);
    handleConvert(s, **engine, w, r);
    EXPECT_EQ(w.Code(), 400) << body;
    EXPECT_EQ(w.Body(), answer) << body;
  }
  EXPECT_FALSE(base::Exists(dir / "a.jpg"));
  EXPECT_TRUE((*engine)->Close());
}

}  // namespace
}  // namespace zar::server
