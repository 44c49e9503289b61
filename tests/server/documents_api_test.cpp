// The document, link and reference handlers against a real engine, for the requests
// a served project never lets through: the router cleans ".." out of every URL path,
// so only a direct call shows how a path outside the project is answered.
#include <gtest/gtest.h>

#include "../support/tempdir.h"
#include "app/engine.h"
#include "fake_engine.h"
#include "net/recorder.h"
#include "server/api/project/conventions.h"
#include "server/api/project/links.h"
#include "server/api/project/types.h"
#include "server/engine_adapter.h"
#include "server/server.h"

namespace zar::server {
namespace {

using namespace api::project;

TEST(DocumentsAPIHandlers, PathsOutsideTheProjectAreClientErrors) {
  zar::testing::TempDir dir{"zar-docs-api-"};
  zar::testing::WriteFile(dir / "a.txt", "a");
  auto engine = app::Engine::Open(dir.Path());
  ASSERT_TRUE(engine) << engine.error().Message();
  Server s(Server::Options{.Engine = std::make_shared<EngineAdapter>(*engine)});

  struct Case {
    const char* name;
    EngineHandler handler;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"type doc", &handleTypeDoc, "../x.note", 400},
      {"type render", &handleTypeDoc, "../x.note/render", 400},
      {"type refs", &handleTypeRefs, "../x.txt", 400},
      {"canvas", &handleCanvas, "../x.canvas", 400},
      {"canvas refs", &handleCanvasRefs, "../x.txt", 400},
      {"analysis", &handleAnalysis, "../x.txt", 400},
      {"inbound refs", &handleInboundRefs, "../a.txt", 400},
      {"link resolve", &handleLinkResolve, "../x.link", 400},
  };
  for (const Case& c : cases) {
    net::Recorder w;
    net::Request r = testing::Req("GET", "/x");
    r.SetPathValue("id", "note");
    r.SetPathValue("path", c.path);
    c.handler(s, **engine, w, r);
    EXPECT_EQ(w.Code(), c.status) << c.name;
    EXPECT_EQ(w.Body(), "path escapes project root\n") << c.name;
  }
  EXPECT_TRUE((*engine)->Close());
}

}  // namespace
}  // namespace zar::server
