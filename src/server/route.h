// One route of the workspace server's table as data: the guards that wrap it, the
// family it belongs to, the declared-body limit and the error and oversize replies it
// answers with, and the record that puts them together. Plain values, immutable once
// the table is built, safe to read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The declared-body limit a request of the route gets, named by the family's row (the
// middleware's requestBodyLimit computes the bytes of a request).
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

// The writer a family's handlers answer failures with, named by the family.
enum class ErrorWriter {
  kPlainText,       // status and message as text/plain
  kPluginProblem,   // application/problem+json plugin problems
  kExtensionError,  // the zar.extension.http.error/v1 JSON record
};

// How the outermost handler refuses a declared body over the route's limit, named by
// the family's row.
enum class OversizeReply {
  kPlainText,              // 413 "request body too large"
  kPluginArchiveTooLarge,  // plugin problem plugin.archive_too_large
  kExtensionUpload,        // extension error 413 "compressed upload exceeds 33554432 bytes"
};

// A family's row as the table holds it: the row with the family's own settings.
struct Route {
  std::string_view Method;   // "GET", "POST", "PUT", "PATCH", "DELETE"; "" for the catch-all
  std::string_view Path;     // the path pattern, Go 1.22 wildcard syntax
  std::string_view Handler;  // stable handler id, the name of the Server method
  RouteFamily Family;
  std::vector<Guard> Guards;  // outermost first; empty for a bare route
  BodyLimit Limit;
  ErrorWriter Errors;
  OversizeReply Oversize;
  bool Registered;  // false for a route only its family's claim reaches (the stage refresh)
  bool WritesNothing;  // the handler writes nothing a folder watch vouches for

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

}  // namespace zar::server
