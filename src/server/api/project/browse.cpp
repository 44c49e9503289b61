// The browse, search and file-listing routes.
#include "server/api/project/browse.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "app/engine.h"
#include "app/index/file_index.h"
#include "app/reads/project_reads.h"
#include "app/search/project_search.h"
#include "app/vectors/project_vectors.h"
#include "base/context.h"
#include "files/query/listing.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::project {

namespace {

// Whether the built-in vector plugin is enabled and offers its workshop contribution.
bool vectorPluginActive(app::Engine& e) { return e.Vectors().VectorPluginActive(); }

int readOffset(std::string_view text) {
  int64_t v = queryInt64(text);
  return v > 0 ? static_cast<int>(std::min<int64_t>(v, INT32_MAX)) : 0;
}

struct HitCount {
  int64_t TotalFiles = 0;
  static constexpr auto JsonFields() { return json::Fields(json::Field("totalFiles", &HitCount::TotalFiles)); }
};

// The client went away: there is nobody to answer.
bool abandoned(const net::Request& r, const Error& err) {
  return err.Is(base::ErrCanceled) && r.Context().Done();
}

}  // namespace

int browseLimit(std::string_view text) {
  int64_t v = 0;
  std::string_view t = text;
  if (t.empty()) return 100;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (!(c >= '0' && c <= '9') && !(i == 0 && (c == '-' || c == '+'))) return 100;
  }
  v = queryInt64(t);
  return v < 1 || v > 100 ? 100 : static_cast<int>(v);
}

void handleBrowse(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto start = std::chrono::steady_clock::now();
  const auto& q = r.Query();
  files::BrowseOpts opts;
  opts.Offset = readOffset(q.Get("offset"));
  opts.Limit = browseLimit(q.Get("limit"));
  opts.Sort = q.Get("sort");
  opts.Order = q.Get("order");
  opts.Reveal = q.Get("reveal");
  auto body = e.Reads().ListingBody(r.Context(), q.Get("dir"), &opts);
  if (!body) return writeErr(w, body.error());
  appendServerTiming(w, "browse", std::chrono::steady_clock::now() - start);
  if (!*body) {
    // What writeJSON answers for a value it cannot encode.
    w.Headers().Set("Content-Type", "application/json; charset=utf-8");
    return;
  }
  writeJSONBody(w, **body);
}

void handleBrowseNames(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto names = e.Reads().ChildNames(r.Context(), r.Query().Get("dir"));
  if (!names) return writeErr(w, names.error());
  writeJSON(w, *names);
}

void handleSearch(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto start = std::chrono::steady_clock::now();
  const auto& q = r.Query();
  std::string mode = q.Get("mode");
  if ((mode == "meaning" || mode == "both") && !vectorPluginActive(e)) {
    return writeText(w, 409, "Razaze Vudodezu is not enabled");
  }
  files::BrowseOpts opts;
  opts.Offset = readOffset(q.Get("offset"));
  opts.Limit = browseLimit(q.Get("limit"));
  opts.Sort = q.Get("sort");
  opts.Order = q.Get("order");
  opts.Count = queryTruthy(q.Get("count"));
  auto listing = e.Search().SearchModeOpts(r.Context(), q.Get("q"), mode, q.Get("folder"),
                                           volumeQueryIDs(r, "volume"), opts);
  if (!listing) {
    if (abandoned(r, listing.error())) return;
    return writeErr(w, listing.error());
  }
  appendServerTiming(w, "search", std::chrono::steady_clock::now() - start);
  writeJSON(w, *listing);
}

void handleSearchCount(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto start = std::chrono::steady_clock::now();
  const auto& q = r.Query();
  auto n = e.Search().SearchHitCount(r.Context(), q.Get("q"), q.Get("mode"), q.Get("folder"),
                                     volumeQueryIDs(r, "volume"));
  if (!n) {
    if (abandoned(r, n.error())) return;
    return writeErr(w, n.error());
  }
  appendServerTiming(w, "search", std::chrono::steady_clock::now() - start);
  writeJSON(w, HitCount{*n});
}

namespace {

std::atomic<int> full_listings{0};

// Records per piece of the listing's body: the encoded text in memory stays a few
// hundred kilobytes however large the index is.
constexpr size_t kListingPiece = 512;

}  // namespace

FullListingSlot FullListingSlot::Take() {
  int n = full_listings.load();
  while (n < kFullListings) {
    if (full_listings.compare_exchange_weak(n, n + 1)) return FullListingSlot(true);
  }
  return FullListingSlot(false);
}

FullListingSlot::~FullListingSlot() {
  if (held_) full_listings.fetch_sub(1);
}

void handleFiles(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  FullListingSlot slot = FullListingSlot::Take();
  if (!slot) {
    w.Headers().Set("Retry-After", "1");
    return net::HttpError(w, "too many whole-index listings at once; try again shortly", 503);
  }
  // The engine's own list, held rather than copied: it never changes once made.
  auto lists = e.Index().indexedRecordLists(r.Context());
  if (!lists) return writeErr(w, lists.error());
  size_t total = 0;
  for (const auto& l : *lists) total += l->size();
  if (total == 0) return writeJSON(w, std::vector<files::Record>{});
  // The same bytes as the list encoded whole, written a piece at a time.
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  std::string piece = "[";
  size_t i = 0;
  for (const auto& l : *lists) {
    for (const files::Record& rec : *l) {
      if (i > 0) piece.push_back(',');
      auto one = json::Encode(rec);
      if (!one) return;  // what writeJSON leaves of a value it cannot encode: the headers sent so far
      piece += *one;
      if (++i % kListingPiece == 0) {
        if (!w.Write(piece)) return;  // the client went away
        piece.clear();
      }
    }
  }
  piece += "]\n";
  (void)w.Write(piece);
}

const RowTable& BrowseRoutes() {
  static const RowTable table{{
    {.Method = "GET", .Path = "/api/v1/browse", .Handler = "handleBrowse", .Guards = {Protect("read")},
     .WritesNothing = true},
    {"GET", "/api/v1/browse/names", "handleBrowseNames", {Protect("read")}},
    {"GET", "/api/v1/search", "handleSearch", {Protect("read")}},
    {"GET", "/api/v1/search/count", "handleSearchCount", {Protect("read")}},
    {"GET", "/api/v1/files", "handleFiles", {Protect("read")}},
  }, {
    {"handleBrowse", OnEngine<&handleBrowse>},
    {"handleBrowseNames", OnEngine<&handleBrowseNames>},
    {"handleSearch", OnEngine<&handleSearch>},
    {"handleSearchCount", OnEngine<&handleSearchCount>},
    {"handleFiles", OnEngine<&handleFiles>},
  }};
  return table;
}

}  // namespace zar::server::api::project
