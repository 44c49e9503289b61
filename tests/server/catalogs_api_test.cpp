// The catalogue handlers against a real engine with one extractor: bodies, actions,
// query parameters, and the one failure status of each route.
#include <gtest/gtest.h>

#include "../support/tempdir.h"
#include "app/catalogs/project_catalogs.h"
#include "app/core/core.h"
#include "app/core/plugin_seams.h"
#include "app/engine.h"
#include "fake_engine.h"
#include "net/recorder.h"
#include "server/api/catalogs/catalogs.h"
#include "server/engine_adapter.h"
#include "server/server.h"

namespace zar::server {
namespace {

using namespace api::catalogs;

class oneExtractor : public app::PluginSeams {
 public:
  Result<std::vector<app::CatalogExtractorContribution>> catalogExtractors() const override {
    app::CatalogExtractorContribution c;
    c.PluginID = "acme.papers";
    c.ContributionID = "text";
    c.Extensions = {".txt"};
    c.MaxSourceBytes = 1 << 20;
    return std::vector{c};
  }
};

class CatalogsAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    zar::testing::WriteFile(dir_ / ".zevarizov/config.toml", "");
    auto opened = app::Engine::Open(dir_.Path());
    ASSERT_TRUE(opened) << opened.error().Message();
    engine_ = *opened;
    engine_->core().usePluginSeams(std::make_shared<oneExtractor>());
    server_ = std::make_unique<Server>(Server::Options{.Engine = std::make_shared<EngineAdapter>(engine_)});
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
  }
  using Handler = void (*)(Server&, app::Engine&, net::ResponseWriter&, net::Request&);
  // The handler's status and body for one request with the route's path values.
  std::pair<int, std::string> Call(Handler h, std::string_view method, std::string_view target, std::string body = {},
                                   std::string_view id = "", std::string_view action = "") {
    net::Recorder w;
    net::Request r = testing::Req(method, target, std::move(body));
    if (!id.empty()) r.SetPathValue("id", std::string(id));
    if (!action.empty()) r.SetPathValue("action", std::string(action));
    h(*server_, *engine_, w, r);
    return {w.Code(), w.Body()};
  }

  zar::testing::TempDir dir_{"zar-catalogs-api-"};
  std::shared_ptr<app::Engine> engine_;
  std::unique_ptr<Server> server_;
};

TEST_F(CatalogsAPI, ConfigureAndSteerARun) {
  EXPECT_EQ(Call(handleCatalogs, "GET", "/api/v1/catalogs"), std::pair(200, std::string("[]\n")));
  auto providers = Call(handleCatalogProviders, "GET", "/api/v1/catalogs/providers");
  EXPECT_EQ(providers.first, 200);
  EXPECT_NE(providers.second.find("\"plugin_id\":\"acme.papers\""), std::string::npos);

  for (std::string body : {"", "{\"id\":", "[1]"}) {
    EXPECT_EQ(Call(handleCatalogConfigure, "PUT", "/api/v1/catalogs/papers", body, "papers"),
              std::pair(400, std::string("invalid catalog configuration\n")))
        << body;
  }
  // The path names the catalogue; member names match in any letter case.
  auto put = Call(handleCatalogConfigure, "PUT", "/api/v1/catalogs/papers",
                  R"({"ID":"other","Provider_ID":"acme.papers/text","enabled":true} trailing)", "papers");
  EXPECT_EQ(put.first, 200) << put.second;
  EXPECT_EQ(put.second,
            "{\"id\":\"papers\",\"provider_id\":\"acme.papers/text\",\"scopes\":{},\"enabled\":true,"
            "\"available\":true}\n");
  auto list = engine_->Catalogs().readCatalogConfigs();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "papers");
  EXPECT_EQ(Call(handleCatalogConfigure, "PUT", "/api/v1/catalogs/Bad", R"({"provider_id":"acme.papers/text"})", "Bad"),
            std::pair(400, std::string("invalid catalog id \"Bad\"\n")));

  for (std::string action : {"stop", "Pause", "pause "}) {
    EXPECT_EQ(Call(handleCatalogRunControl, "POST", "/", "", "nothing", action),
              std::pair(400, std::string("unknown catalog run action\n")))
        << action;
  }
  EXPECT_EQ(Call(handleCatalogRunControl, "POST", "/", "", "papers", "pause"),
            std::pair(409, std::string("catalog has no run\n")));
  EXPECT_EQ(Call(handleCatalogRunStatus, "GET", "/", "", "papers"), std::pair(404, std::string("catalog has no run\n")));
  auto started = Call(handleCatalogRunStart, "POST", "/", "", "papers");
  EXPECT_EQ(started.first, 200);
  EXPECT_NE(started.second.find("\"state\":\"running\""), std::string::npos) << started.second;
  EXPECT_EQ(Call(handleCatalogRunStart, "POST", "/", "", "papers"),
            std::pair(409, std::string("catalog already has an active run\n")));
  EXPECT_EQ(Call(handleCatalogRunControl, "POST", "/", "", "papers", "pause"),
            std::pair(200, std::string("{\"state\":\"pause\"}\n")));
  EXPECT_NE(Call(handleCatalogRunStatus, "GET", "/", "", "papers").second.find("\"state\":\"paused\""),
            std::string::npos);
}

TEST_F(CatalogsAPI, StatusesFollowTheRouteAndQueriesAreRead) {
  const std::string unknown = "unknown catalog\n";
  EXPECT_EQ(Call(handleCatalogRunStart, "POST", "/", "", "nope"), std::pair(409, unknown));
  EXPECT_EQ(Call(handleCatalogRunStatus, "GET", "/", "", "nope"), std::pair(404, unknown));
  EXPECT_EQ(Call(handleCatalogRunControl, "POST", "/", "", "nope", "cancel"), std::pair(409, unknown));
  EXPECT_EQ(Call(handleCatalogSearch, "GET", "/?q=tax", "", "nope"), std::pair(400, unknown));
  EXPECT_EQ(Call(handleCatalogBrowse, "GET", "/", "", "nope"), std::pair(400, unknown));

  for (std::string id : {"a", "b"}) {
    app::CatalogConfig c;
    c.ID = id;
    c.ProviderID = "acme.papers/text";
    ASSERT_TRUE(engine_->Catalogs().ConfigureCatalog(c).has_value());
  }
  const std::string empty = "{\"items\":[]}\n";
  struct Case {
    Handler h;
    std::string target;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {handleResearchSearch, "/api/v1/research/search?catalogs=b,%20a&q=tax", 200, empty},
           {handleResearchSearch, "/api/v1/research/search?catalogs=b,%20zz&q=tax", 400, unknown},
           {handleResearchSearch, "/api/v1/research/search?catalogs=zz%09&q=tax", 400, unknown},
           {handleResearchSearch, "/api/v1/research/search?catalogs=&q=tax", 200, empty},
           {handleResearchSearch, "/api/v1/research/search?catalogs=a&q=tax&limit=ten", 200, empty},
           {handleResearchSearch, "/api/v1/research/search?catalogs=a&q=tax&limit=101", 400,
            "research search page size exceeds limit\n"},
           {handleCatalogSearch, "/api/v1/catalogs/a/search?q=tax&limit=ten", 200, empty},
           {handleCatalogSearch, "/api/v1/catalogs/a/search?q=tax&limit=101", 400,
            "catalog page size exceeds 100\n"},
           {handleCatalogSearch, "/api/v1/catalogs/a/search?q=%22tax", 400, "catalog query has an unclosed quote\n"},
           {handleCatalogBrowse, "/api/v1/catalogs/a/browse?q=%22tax&limit=5", 200, empty},
           {handleCatalogBrowse, "/api/v1/catalogs/a/browse?cursor=%21", 400, "invalid catalog cursor\n"},
       }) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Call(c.h, "GET", c.target, "", "a"), std::pair(c.status, c.body));
  }
}

}  // namespace
}  // namespace zar::server
