// Research catalogues: the list and the extractors, configuring a catalogue, starting,
// watching and steering its run, browsing and searching one catalogue, and research
// search across several. Each handler reads the request, calls one engine operation and
// answers JSON, or the error with the one status its route gives every failure.
#pragma once

#include "net/http.h"
#include "server/api/family.h"

namespace zar::app {
class Engine;
}

namespace zar::server::api::catalogs {

// The family's rows, in registration order, and its handler map.
const Family& Table();

void handleCatalogs(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCatalogProviders(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCatalogConfigure(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCatalogRunStart(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCatalogRunStatus(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCatalogRunControl(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCatalogSearch(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleCatalogBrowse(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleResearchSearch(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::catalogs
