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

// The whole-index listing holds a copy of every record while it is written, so only so
// many run at once: past kFullListings the route answers 503 with "Retry-After".
// Safe to share between threads.
inline constexpr int kFullListings = 2;
class FullListingSlot {
 public:
  // A slot, or an empty one (false) when kFullListings are taken.
  static FullListingSlot Take();
  FullListingSlot(FullListingSlot&& o) noexcept : held_(o.held_) { o.held_ = false; }
  FullListingSlot& operator=(FullListingSlot&&) = delete;
  ~FullListingSlot();
  explicit operator bool() const { return held_; }

 private:
  explicit FullListingSlot(bool held) : held_(held) {}
  bool held_ = false;  // true while this object counts against kFullListings
};

}  // namespace zar::server::api::project
