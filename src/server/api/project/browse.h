// The browse, search and file-listing routes.
#pragma once

#include "server/api/family.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::project {

// The room's rows, in registration order, and its handler map.
const RowTable& BrowseRoutes();

// The page size of a "limit" query value: empty, not a decimal integer, below 1 or
// above 100 read as 100.
int browseLimit(std::string_view text);

void handleBrowse(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleBrowseNames(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleSearch(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleSearchCount(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleFiles(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

}  // namespace zar::server::api::project
