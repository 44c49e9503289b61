// The route table of the workspace server as data: one record per route with its
// method, pattern, handler id, guard chain (outermost first), body limit and error
// writers, in registration order, and the registration of that table on a net::Mux.
// The rows come from the route families under api/, in the order of their list.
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

namespace zar::net {
class Mux;
}

namespace zar::server {

// One wrapper of a route's chain. The guard code itself lives with the middleware;
// the table only names which guard wraps a route, with what argument, and where.
enum class GuardKind {
  kRequireFeature,                    // Arg: the [features] key
  kProtect,                           // Arg: the capability
  kMutate,                            // refused on a read-only server, logged as a write
  kPluginProtect,                     // Arg: the capability; plugin problem refusals
  kPluginMutate,                      // origin, loopback or TLS, plugins.manage, not read-only
  kPluginIdempotent,                  // Idempotency-Key replay
  kPluginRunMutate,                   // origin check only
  kBridgeMutate,                      // origin check only
  kProtectExecutableRun,              // needs execute, inside protect
  kProtectExecutableCheckpointStore,  // protect write › mutate › protect read › executable run
};

struct Guard {
  GuardKind Kind;
  std::string_view Arg;  // empty for the guards that take none

  bool operator==(const Guard&) const = default;
};

// Which handler family a route belongs to; follows the grouping of the tables, one
// folder under api/ each.
enum class RouteFamily {
  kServer,          // sign-in, event stream, sync wire, user interface
  kWopi,            // the WOPI host for external editors
  kProject,         // the project HTTP API: files, documents and content
  kPlugins,         // plugin management and runtime
  kExecutable,      // executable previews
  kExtensions,      // UI extensions
  kSite,            // site compiler and live site
  kNotes,           // note editing and multiplayer
  kSync,            // remote sync
  kCatalogs,        // research catalogues
  kWebCollections,  // web collections (grab)
  kMaps,            // maps and places
};

// The declared-body limit a request of the route gets (the middleware's
// requestBodyLimit computes the bytes; this records which row applies).
enum class BodyLimit {
  kDefault,         // 1 MiB
  kBinary,          // [binaryTransactions] maxBytes when in (0, 1 GiB], else 256 MiB
  kWopiOperation,   // the binary limit for an X-WOPI-Override of PUT_RELATIVE, else 1 MiB
  kPluginStage,     // 64 MiB
  kExtensionStage,  // 32 MiB
  kContent,         // 2 MiB; 32 MiB when the path names a lab snapshot
  kMedia,           // 32 MiB (raster and audio writes)
  kSyncWire,        // 32 MiB
};

// The writer a family's handlers answer failures with.
enum class ErrorWriter {
  kPlainText,       // status and message as text/plain
  kPluginProblem,   // application/problem+json plugin problems
  kExtensionError,  // the zar.extension.http.error/v1 JSON record
};

// How the outermost handler refuses a declared body over the route's limit.
enum class OversizeReply {
  kPlainText,              // 413 "request body too large"
  kPluginArchiveTooLarge,  // plugin problem plugin.archive_too_large
  kExtensionUpload,        // extension error 413 "compressed upload exceeds 33554432 bytes"
};

struct Route {
  std::string_view Method;   // "GET", "POST", "PUT", "PATCH", "DELETE"; "" for the catch-all
  std::string_view Path;     // the path pattern, Go 1.22 wildcard syntax
  std::string_view Handler;  // stable handler id, the name of the Server method
  RouteFamily Family;
  std::vector<Guard> Guards;  // outermost first; empty for a bare route
  BodyLimit Limit;
  ErrorWriter Errors;
  OversizeReply Oversize;
  bool Registered;  // false only for the stage refresh, which the outermost handler dispatches

  // The multiplexer key: method, one blank and the path; the bare path for the catch-all.
  std::string Pattern() const;
  // The [features] key that gates the route, or "".
  std::string_view Feature() const;
  // Every capability the chain demands, outermost first, each once.
  std::vector<std::string_view> Capabilities() const;
  // True when the chain refuses the route on a read-only server.
  bool Mutates() const;
  // True when some guard of the chain establishes the caller's identity (protect,
  // pluginProtect, pluginMutate or the checkpoint-store chain).
  bool Authenticates() const;
};

// Every route in registration order, the stage refresh (Registered false) last.
const std::vector<Route>& Routes();
// The stage refresh: POST /api/v1/plugins/stages/{token}/refresh, not registered.
const Route& StageRefreshRoute();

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

// The distinct handler ids of the table (stage refresh included) that lookup cannot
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

// The token of a stage refresh path ("/api/v1/plugins/stages/" token "/refresh",
// the token not empty, without "/" and not a dot segment), or "" for any other path.
std::string_view StageRefreshToken(std::string_view path);

// Builds a fresh multiplexer with every route and returns the outermost handler:
// oversized declared bodies are refused, the stage refresh and site preview paths with
// a ".." segment are dispatched, and everything else goes to the multiplexer. Every option must be set.
Result<net::Handler> BuildRoutes(const GuardChain& guard, const HandlerLookup& lookup, OuterOptions options);

}  // namespace zar::server
