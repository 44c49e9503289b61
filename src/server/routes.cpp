#include "server/routes.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/strings.h"
#include "net/router.h"
#include "server/api/core/core.h"
#include "server/api/family.h"
#include "server/api/plugins/plugins.h"

namespace zar::server {
namespace {

using base::HasPrefix;
using base::HasSuffix;

constexpr std::string_view kPluginStagePath = "/api/v1/plugins/stages";
constexpr std::string_view kExtensionStagePath = "/api/v1/extensions/stages";
constexpr std::string_view kStagePrefix = "/api/v1/plugins/stages/";
constexpr std::string_view kRefreshSuffix = "/refresh";
// The extension stage limit, named in the oversize detail the extension client shows.
constexpr int64_t kExtensionStageBytes = 32 << 20;

// The rows of requestBodyLimit, tried in order on the pattern's method and path. The
// wildcards of a pattern sit after the prefixes tested, so the pattern path answers
// for every request path the route serves.
BodyLimit limitFor(std::string_view method, std::string_view path) {
  const bool post = method == "POST";
  const bool put = method == "PUT";
  if ((post || put) && HasPrefix(path, "/api/v1/binary/")) return BodyLimit::kBinary;
  if (post && HasPrefix(path, "/wopi/files/")) {
    return HasSuffix(path, "/contents") ? BodyLimit::kBinary : BodyLimit::kWopiOperation;
  }
  if (post && path == kPluginStagePath) return BodyLimit::kPluginStage;
  if (post && path == kExtensionStagePath) return BodyLimit::kExtensionStage;
  if (put && HasPrefix(path, "/api/v1/content/")) return BodyLimit::kContent;
  if ((post || put) && (HasPrefix(path, "/api/v1/raster/") || HasPrefix(path, "/api/v1/audio/"))) {
    return BodyLimit::kMedia;
  }
  if (put && HasPrefix(path, "/sync/dumb/v1/")) return BodyLimit::kSyncWire;
  return BodyLimit::kDefault;
}

OversizeReply oversizeFor(std::string_view method, std::string_view path) {
  if (method != "POST") return OversizeReply::kPlainText;
  if (path == kExtensionStagePath) return OversizeReply::kExtensionUpload;
  if (path == kPluginStagePath) return OversizeReply::kPluginArchiveTooLarge;
  return OversizeReply::kPlainText;
}

ErrorWriter errorsFor(RouteFamily family) {
  switch (family) {
    case RouteFamily::kPlugins:
      return ErrorWriter::kPluginProblem;
    case RouteFamily::kExtensions:
      return ErrorWriter::kExtensionError;
    default:
      return ErrorWriter::kPlainText;
  }
}

Route makeRoute(RouteFamily family, const api::Row& row, bool registered) {
  return Route{row.Method,
               row.Path,
               row.Handler,
               family,
               row.Guards,
               limitFor(row.Method, row.Path),
               errorsFor(family),
               oversizeFor(row.Method, row.Path),
               registered};
}

// Every family's rows in the order of the family list, then the catch-all, then the
// stage refresh.
std::vector<Route> buildTable() {
  std::vector<Route> table;
  for (const api::Family* family : api::Families()) {
    for (const auto& row : family->Rows) table.push_back(makeRoute(family->Id, row, true));
  }
  table.push_back(makeRoute(RouteFamily::kServer, api::core::CatchAll(), true));
  table.push_back(makeRoute(RouteFamily::kPlugins, api::plugins::StageRefresh(), false));
  return table;
}

}  // namespace

std::string Route::Pattern() const {
  if (Method.empty()) return std::string(Path);
  std::string pattern(Method);
  pattern += ' ';
  pattern += Path;
  return pattern;
}

std::string_view Route::Feature() const {
  for (const auto& g : Guards) {
    if (g.Kind == GuardKind::kRequireFeature) return g.Arg;
  }
  return {};
}

std::vector<std::string_view> Route::Capabilities() const {
  std::vector<std::string_view> caps;
  auto add = [&caps](std::string_view cap) {
    for (auto c : caps) {
      if (c == cap) return;
    }
    caps.push_back(cap);
  };
  for (const auto& g : Guards) {
    switch (g.Kind) {
      case GuardKind::kProtect:
      case GuardKind::kPluginProtect:
        add(g.Arg);
        break;
      case GuardKind::kPluginMutate:
        add("plugins.manage");
        break;
      case GuardKind::kProtectExecutableRun:
        add("execute");
        break;
      case GuardKind::kProtectExecutableCheckpointStore:
        add("write");
        add("read");
        add("execute");
        break;
      default:
        break;
    }
  }
  return caps;
}

bool Route::Mutates() const {
  for (const auto& g : Guards) {
    if (g.Kind == GuardKind::kMutate || g.Kind == GuardKind::kPluginMutate ||
        g.Kind == GuardKind::kProtectExecutableCheckpointStore) {
      return true;
    }
  }
  return false;
}

bool Route::Authenticates() const {
  for (const auto& g : Guards) {
    if (g.Kind == GuardKind::kProtect || g.Kind == GuardKind::kPluginProtect ||
        g.Kind == GuardKind::kPluginMutate || g.Kind == GuardKind::kProtectExecutableCheckpointStore) {
      return true;
    }
  }
  return false;
}

const std::vector<Route>& Routes() {
  static const std::vector<Route> table = buildTable();
  return table;
}

const Route& StageRefreshRoute() { return Routes().back(); }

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
  return guard(route, std::move(handler));
}

constexpr std::string_view kSitePrefix = "/api/v1/site/";

// The rest of a site preview path that holds a ".." segment, or none. Such a path goes
// to the site route as sent rather than to the multiplexer's clean-path redirect, so a
// path climbing out of the project is refused as such (400) instead of being redirected
// to wherever it climbs.
std::optional<std::string_view> siteDotDotPath(std::string_view path) {
  if (!HasPrefix(path, kSitePrefix)) return std::nullopt;
  std::string_view rest = path.substr(kSitePrefix.size());
  for (const std::string& seg : base::Split(rest, "/")) {
    if (seg == "..") return rest;
  }
  return std::nullopt;
}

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

std::string_view StageRefreshToken(std::string_view path) {
  if (path.size() <= kStagePrefix.size() + kRefreshSuffix.size()) return {};
  if (!HasPrefix(path, kStagePrefix) || !HasSuffix(path, kRefreshSuffix)) return {};
  auto token = path.substr(kStagePrefix.size(), path.size() - kStagePrefix.size() - kRefreshSuffix.size());
  if (token.find('/') != std::string_view::npos) return {};
  // The path is tested before the multiplexer cleans it, so a dot segment would
  // otherwise reach the handler as a token; it goes to the multiplexer's redirect.
  if (token == "." || token == "..") return {};
  return token;
}

Result<net::Handler> BuildRoutes(const GuardChain& guard, const HandlerLookup& lookup, OuterOptions options) {
  if (!guard || !options.RequestLimit || !options.PluginProblem || !options.ExtensionError) {
    return Fail("server: routes: incomplete options");
  }
  auto mux = std::make_shared<net::Mux>();
  ZAR_CHECK(RegisterRoutes(*mux, guard, lookup));
  auto refresh = boundHandler(StageRefreshRoute(), guard, lookup);
  if (!refresh) return Fail("server: routes: guard chain of the stage refresh gave no handler");
  net::Handler site;
  for (const auto& route : Routes()) {
    if (route.Method == "GET" && route.Path == "/api/v1/site/{path...}") site = boundHandler(route, guard, lookup);
  }
  if (!site) return Fail("server: routes: no handler of the site preview");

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

  return net::Handler(
      [mux, refresh = std::move(refresh), site = std::move(site), options = std::move(options),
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
        if (r.Method == "POST") {
          auto token = StageRefreshToken(r.Path);
          if (!token.empty()) {
            r.SetPathValue("token", std::string(token));
            refresh(w, r);
            return;
          }
        }
        if (r.Method == "GET" || r.Method == "HEAD") {
          if (auto rest = siteDotDotPath(r.Path)) {
            r.SetPathValue("path", std::string(*rest));
            site(w, r);
            return;
          }
        }
        mux->ServeHTTP(w, r);
      });
}

}  // namespace zar::server
