// The route table of the workspace server as data: one record per route with its
// method, pattern, handler id, guard chain (outermost first), body limit and error
// writers, in registration order, and the registration of that table on a net::Mux.
// The rows and what each says of itself come from the route families under api/, in
// the order of their list; nothing here knows a family by its paths.
// The table is built once and immutable, so it is safe to read from any thread;
// RegisterRoutes and BuildRoutes run once, before the server serves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "server/route.h"

namespace zar::net {
class Mux;
}

namespace zar::server {

// Every route in registration order: each family's rows in the order of the family
// list, then each family's trailing rows in the same order.
const std::vector<Route>& Routes();

// Wraps handler in the guard chain that route describes; supplied by the middleware.
using GuardChain = std::function<net::Handler(const Route& route, net::Handler handler)>;
// Wraps next in one guard.
using GuardApplier = std::function<net::Handler(const Guard& guard, net::Handler next)>;
// The handler bound to a handler id; an empty function when the id has none.
using HandlerLookup = std::function<net::Handler(std::string_view id)>;

// Folds route's guards around handler innermost first, so the first guard runs first.
net::Handler WrapGuards(const Route& route, net::Handler handler, const GuardApplier& apply);

// The stand-in of a handler whose subsystem this build does not carry: 501 "not implemented".
net::Handler NotImplemented();

// The distinct handler ids of the table (unregistered routes included) that lookup cannot
// serve, in first-use order.
std::vector<std::string_view> PlaceholderIds(const HandlerLookup& lookup);

// Registers every registered route on mux: the handler from lookup (or NotImplemented)
// wrapped by guard. Fails on the first pattern the multiplexer refuses.
Status RegisterRoutes(net::Mux& mux, const GuardChain& guard, const HandlerLookup& lookup);

// What the outermost handler needs from the middleware and the handler families.
struct OuterOptions {
  // requestBodyLimit of the server: the declared-body limit of a request, in bytes.
  std::function<int64_t(const net::Request&)> RequestLimit;
  // writePluginProblem with NewProblem(code, detail).
  std::function<void(net::ResponseWriter&, std::string_view code, std::string_view detail)> PluginProblem;
  // writeExtensionError with the status and the detail as the error text.
  std::function<void(net::ResponseWriter&, int status, std::string_view detail)> ExtensionError;
};

// Builds a fresh multiplexer with every route and returns the outermost handler:
// oversized declared bodies are refused with their route's oversize reply, a request
// a family claims goes to the claim's route, and everything else goes to the
// multiplexer. Every option must be set.
Result<net::Handler> BuildRoutes(const GuardChain& guard, const HandlerLookup& lookup, OuterOptions options);

}  // namespace zar::server
