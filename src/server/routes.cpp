#include "server/routes.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/router.h"
#include "platform/folder_changes.h"
#include "server/api/family.h"

namespace zar::server {
namespace {

// The extension stage limit, named in the oversize detail the extension client shows.
constexpr int64_t kExtensionStageBytes = 32 << 20;

Route makeRoute(const api::Family& family, const api::Row& row) {
  return Route{row.Method, row.Path,      row.Handler,  family.Id,     row.Guards,
               row.Limit,  family.Errors, row.Oversize, row.Registered, row.WritesNothing};
}

// Every family's rows in the order of the family list, then every family's trailing
// rows (the catch-all, the stage refresh) in the same order.
std::vector<Route> buildTable() {
  std::vector<Route> table;
  for (const api::Family* family : api::Families()) {
    for (const auto& row : family->Rows) table.push_back(makeRoute(*family, row));
  }
  for (const api::Family* family : api::Families()) {
    for (const auto& row : family->Trailing) table.push_back(makeRoute(*family, row));
  }
  return table;
}

}  // namespace

const std::vector<Route>& Routes() {
  static const std::vector<Route> table = buildTable();
  return table;
}

net::Handler WrapGuards(const Route& route, net::Handler handler, const GuardApplier& apply) {
  for (auto it = route.Guards.rbegin(); it != route.Guards.rend(); ++it) handler = apply(*it, std::move(handler));
  return handler;
}

net::Handler NotImplemented() {
  return [](net::ResponseWriter& w, net::Request&) { net::HttpError(w, "not implemented", 501); };
}

std::vector<std::string_view> PlaceholderIds(const HandlerLookup& lookup) {
  std::vector<std::string_view> ids;
  for (const auto& route : Routes()) {
    bool seen = false;
    for (auto id : ids) seen = seen || id == route.Handler;
    if (seen || (lookup && lookup(route.Handler))) continue;
    ids.push_back(route.Handler);
  }
  return ids;
}

namespace {

net::Handler boundHandler(const Route& route, const GuardChain& guard, const HandlerLookup& lookup) {
  net::Handler handler = lookup ? lookup(route.Handler) : net::Handler{};
  if (!handler) handler = NotImplemented();
  if (!route.WritesNothing) {
    // A handler that may write between two checks must see its own write at the
    // second: its looks are its own from here on. The guards before it only read.
    handler = [h = std::move(handler)](net::ResponseWriter& w, net::Request& r) {
      platform::FolderChanges::LookAfresh();
      h(w, r);
    };
  }
  return guard(route, std::move(handler));
}

const Route* findRoute(std::string_view method, std::string_view path) {
  for (const auto& route : Routes()) {
    if (route.Method == method && route.Path == path) return &route;
  }
  return nullptr;
}

// A family's claim with the handler of the route that serves it.
struct BoundClaim {
  std::optional<api::ClaimedValue> (*take)(const net::Request& r);
  net::Handler handler;
};

}  // namespace

Status RegisterRoutes(net::Mux& mux, const GuardChain& guard, const HandlerLookup& lookup) {
  if (!guard) return Fail("server: routes: no guard chain");
  for (const auto& route : Routes()) {
    if (!route.Registered) continue;
    auto handler = boundHandler(route, guard, lookup);
    if (!handler) return Fail(Errorf("server: routes: guard chain of %s gave no handler", route.Pattern()));
    auto st = mux.Handle(route.Pattern(), std::move(handler));
    if (!st) return Fail(Errorf("server: routes: %w", st.error()));
  }
  return {};
}

Result<net::Handler> BuildRoutes(const GuardChain& guard, const HandlerLookup& lookup, OuterOptions options) {
  if (!guard || !options.RequestLimit || !options.PluginProblem || !options.ExtensionError) {
    return Fail("server: routes: incomplete options");
  }
  auto mux = std::make_shared<net::Mux>();
  ZAR_CHECK(RegisterRoutes(*mux, guard, lookup));

  std::vector<BoundClaim> claims;
  for (const api::Family* family : api::Families()) {
    for (const auto& claim : family->Claims) {
      const Route* route = findRoute(claim.Method, claim.Path);
      if (!route || !claim.Take) {
        return Fail(Errorf("server: routes: no route of the claim %s %s", claim.Method, claim.Path));
      }
      auto handler = boundHandler(*route, guard, lookup);
      if (!handler) return Fail(Errorf("server: routes: guard chain of %s gave no handler", route->Pattern()));
      claims.push_back({claim.Take, std::move(handler)});
    }
  }

  // The refusals that are not plain text, taken from the table: exact paths only,
  // so an upload below a stage path gets the plain reply.
  struct Special {
    std::string_view method;
    std::string_view path;
    OversizeReply reply;
  };
  std::vector<Special> specials;
  for (const auto& route : Routes()) {
    if (route.Oversize != OversizeReply::kPlainText) specials.push_back({route.Method, route.Path, route.Oversize});
  }

  return net::Handler([mux, claims = std::move(claims), options = std::move(options),
                       specials = std::move(specials)](net::ResponseWriter& w, net::Request& r) {
    // An undeclared length (-1) passes: the handlers bound their own reads.
    if (r.ContentLength > options.RequestLimit(r)) {
      for (const auto& s : specials) {
        if (r.Method != s.method || r.Path != s.path) continue;
        if (s.reply == OversizeReply::kExtensionUpload) {
          options.ExtensionError(w, 413, Sprintf("compressed upload exceeds %d bytes", kExtensionStageBytes));
        } else {
          options.PluginProblem(w, "plugin.archive_too_large", "compressed upload exceeds host limit");
        }
        return;
      }
      net::HttpError(w, "request body too large", 413);
      return;
    }
    for (const auto& claim : claims) {
      if (auto value = claim.take(r)) {
        r.SetPathValue(value->first, std::move(value->second));
        claim.handler(w, r);
        return;
      }
    }
    mux->ServeHTTP(w, r);
  });
}

}  // namespace zar::server
