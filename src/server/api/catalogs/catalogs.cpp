#include "server/api/catalogs/catalogs.h"

#include <string>
#include <vector>

#include "app/catalogs/project_catalogs.h"
#include "app/engine.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::catalogs {

namespace {

using project::queryInt64;
using project::writeText;

// The engine's answer as JSON, or its error with the route's one failure status.
template <class T>
void answer(net::ResponseWriter& w, const Result<T>& r, int status) {
  if (!r) return writeText(w, status, r.error().Message());
  writeJSON(w, *r);
}

// Catalogue ids separated by commas and/or spaces; empty pieces dropped.
std::vector<std::string> splitCatalogIDs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',' || c == ' ') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

struct runState {
  std::string State;
  static constexpr auto JsonFields() { return json::Fields(json::Field("state", &runState::State)); }
};

}  // namespace

void handleCatalogs(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  answer(w, e.Catalogs().Catalogs(), 500);
}

void handleCatalogProviders(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  answer(w, e.Catalogs().CatalogExtractorContributions(), 500);
}

void handleCatalogConfigure(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  app::CatalogConfig cfg;
  if (!project::decodeJSON(r, cfg)) return writeText(w, 400, "invalid catalog configuration");
  cfg.ID = r.PathValue("id");
  answer(w, e.Catalogs().ConfigureCatalog(std::move(cfg)), 400);
}

void handleCatalogRunStart(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  answer(w, e.Catalogs().StartCatalogRun(r.PathValue("id")), 409);
}

void handleCatalogRunStatus(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  answer(w, e.Catalogs().CatalogRun(r.PathValue("id")), 404);
}

void handleCatalogRunControl(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string action = r.PathValue("action");
  // The action is checked before the catalogue is looked at.
  if (action != "pause" && action != "resume" && action != "cancel") {
    return writeText(w, 400, "unknown catalog run action");
  }
  if (auto st = e.Catalogs().ControlCatalogRun(r.PathValue("id"), action); !st) {
    return writeText(w, 409, st.error().Message());
  }
  writeJSON(w, runState{action});
}

void handleCatalogSearch(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const auto& q = r.Query();
  answer(w, e.Catalogs().catalogPage(r.PathValue("id"), q.Get("q"), q.Get("cursor"), queryInt64(q.Get("limit")), false),
         400);
}

void handleCatalogBrowse(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const auto& q = r.Query();
  answer(w, e.Catalogs().catalogPage(r.PathValue("id"), "", q.Get("cursor"), queryInt64(q.Get("limit")), true), 400);
}

void handleResearchSearch(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const auto& q = r.Query();
  answer(w,
         e.Catalogs().ResearchSearch(splitCatalogIDs(q.Get("catalogs")), q.Get("q"), q.Get("cursor"),
                                     queryInt64(q.Get("limit"))),
         400);
}

namespace {

const std::vector<Binding>& Handlers() {
  static const std::vector<Binding> handlers = {
      {"handleCatalogs", project::OnEngine<&handleCatalogs>},
      {"handleCatalogProviders", project::OnEngine<&handleCatalogProviders>},
      {"handleCatalogConfigure", project::OnEngine<&handleCatalogConfigure>},
      {"handleCatalogRunStart", project::OnEngine<&handleCatalogRunStart>},
      {"handleCatalogRunStatus", project::OnEngine<&handleCatalogRunStatus>},
      {"handleCatalogRunControl", project::OnEngine<&handleCatalogRunControl>},
      {"handleCatalogSearch", project::OnEngine<&handleCatalogSearch>},
      {"handleCatalogBrowse", project::OnEngine<&handleCatalogBrowse>},
      {"handleResearchSearch", project::OnEngine<&handleResearchSearch>},
  };
  return handlers;
}

}  // namespace

const Family& Table() {
  static const Family family{RouteFamily::kCatalogs, {
    {"GET", "/api/v1/catalogs", "handleCatalogs", {Protect("read")}},
    {"GET", "/api/v1/catalogs/providers", "handleCatalogProviders", {Protect("read")}},
    {"PUT", "/api/v1/catalogs/{id}", "handleCatalogConfigure", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/catalogs/{id}/runs", "handleCatalogRunStart", {Protect("scan"), Mutate()}},
    {"GET", "/api/v1/catalogs/{id}/runs", "handleCatalogRunStatus", {Protect("read")}},
    {"POST", "/api/v1/catalogs/{id}/runs/{action}", "handleCatalogRunControl", {Protect("scan"), Mutate()}},
    {"GET", "/api/v1/catalogs/{id}/search", "handleCatalogSearch", {Protect("read")}},
    {"GET", "/api/v1/catalogs/{id}/browse", "handleCatalogBrowse", {Protect("read")}},
    {"GET", "/api/v1/research/search", "handleResearchSearch", {Protect("read")}},
  }, Handlers()};
  return family;
}

}  // namespace zar::server::api::catalogs
