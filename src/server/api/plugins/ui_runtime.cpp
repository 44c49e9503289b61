#include "server/api/plugins/ui_runtime.h"

#include <utility>

#include "app/engine.h"
#include "app/plugins/project_plugins.h"
#include "base/strings.h"
#include "plugincontract/bridge/iframe.h"
#include "plugins/contrib/actions.h"
#include "plugins/jobs/submit.h"
#include "server/api/plugins/runtime_files.h"
#include "server/api/plugins/guards.h"
#include "server/respond.h"
#include "server/server.h"
#include "server/session.h"
#include "users/users.h"

namespace zar::server::api::plugins {
namespace {

namespace pcbridge = plugincontract::bridge;

constexpr std::string_view kBootstrapImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kFrameHead = "<!DOCTYPE html><html><head></head><body><script>";
constexpr std::string_view kFrameTail = "</script></body></html>";

void uiNotFound(net::ResponseWriter& w) { net::HttpError(w, "404 page not found", 404); }

std::string uiTrimmed(std::string_view v) { return std::string(base::TrimSpace(v)); }

// The active release's digest, or "" when the plugin cannot be read: the body then
// leaves it out and the request still succeeds.
std::string pluginActiveDigest(app::Engine& e, std::string_view id) {
  auto rec = e.Plugins().PluginGet(id);
  return rec ? rec->ContentDigest : std::string();
}

void serveBootstrapAsset(net::ResponseWriter& w, const Result<std::string_view>& bytes, std::string_view type,
                std::string_view cache) {
  if (!bytes) return net::HttpError(w, bytes.error().Message(), 500);
  w.Headers().Set("Content-Type", std::string(type));
  w.Headers().Set("Cache-Control", std::string(cache));
  (void)w.Write(*bytes);
}

template <void (*Fn)(net::ResponseWriter&, net::Request&)>
net::Handler bootstrapBound(const Targets&) {
  return [](net::ResponseWriter& w, net::Request& r) { Fn(w, r); };
}

pluginInspectorRowHTTP inspectorRowFrom(plug::contrib::PluginInspectorResult&& in) {
  pluginInspectorRowHTTP row;
  row.PluginID = std::move(in.PluginID);
  row.InspectorID = std::move(in.InspectorID);
  row.ContentDigest = std::move(in.ContentDigest);
  row.FilePath = std::move(in.FilePath);
  row.Size = in.Size;
  row.Modified = in.Modified;
  row.Fields = std::move(in.Fields);
  row.SearchText = std::move(in.SearchText);
  row.Complete = in.Complete;
  row.ObservedAt = in.ObservedAt;
  return row;
}

// The trimmed id and inspector path values; a problem written when either is blank.
bool inspectorPathIDs(net::ResponseWriter& w, const net::Request& r, std::string& id, std::string& inspector) {
  id = uiTrimmed(r.PathValue("id"));
  inspector = uiTrimmed(r.PathValue("inspector"));
  if (!id.empty() && !inspector.empty()) return true;
  writePluginProblemCode(w, "plugin.invalid_input", "plugin id and inspector are required");
  return false;
}

}  // namespace

void handlePluginsContributions(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto view = e.Plugins().PluginContributions();
  if (!view) return writePluginErr(w, view.error());
  pluginContributionsBody body;
  body.viewers = std::move(view->Viewers);
  body.panels = std::move(view->Panels);
  body.admins = std::move(view->Admins);
  body.widgets = std::move(view->Widgets);
  body.newFiles = std::move(view->NewFiles);
  writeJSONETag(w, r, body);
}

void handlePluginsContributionsViewers(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::string path = uiTrimmed(r.Query().Get("path"));
  if (path.empty()) return writePluginProblemCode(w, "plugin.invalid_input", "path query is required");
  auto viewers = e.Plugins().PluginContributionsForFile(r.Context(), path);
  if (!viewers) return writePluginErr(w, viewers.error());
  auto actions = e.Plugins().PluginActionsForFile(r.Context(), path);
  if (!actions) return writePluginErr(w, actions.error());
  auto players = e.Plugins().PluginStaticPlayersForFile(r.Context(), path);
  if (!players) return writePluginErr(w, players.error());
  pluginContributionsViewersBody body;
  body.Path = std::move(path);
  body.Viewers = std::move(*viewers);
  body.Actions = std::move(*actions);
  for (plug::contrib::StaticPlayerOffer& p : *players) {
    const std::string at = StaticPlayerRuntimePrefix(p.URLDigest);
    body.StaticPlayers.push_back(pluginStaticPlayerOffer{.PluginID = std::move(p.PluginID),
                                                          .ContentDigest = std::move(p.ContentDigest),
                                                          .PlayerID = std::move(p.PlayerID),
                                                          .Title = std::move(p.Title),
                                                          .Version = std::move(p.Version),
                                                          .Extensions = std::move(p.Extensions),
                                                          .EmbedURL = at + "embed",
                                                          .FilesURL = at + "files/"});
  }
  writeJSON(w, body);
}

void handlePluginAdminAsset(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  const std::string digest = r.PathValue("digest");
  const std::string member = r.PathValue("path");
  if (!digest.starts_with("sha256:") || !member.starts_with("browser/admin/")) return uiNotFound(w);
  // The letter case of the ending counts: only what the admin page may load is served.
  std::string_view type;
  if (member.ends_with(".js")) {
    type = "text/javascript; charset=utf-8";
  } else if (member.ends_with(".css")) {
    type = "text/css; charset=utf-8";
  } else {
    return uiNotFound(w);
  }
  auto bytes = e.Plugins().PluginReadAdminMember(id, digest, member);
  if (!bytes) return uiNotFound(w);
  w.Headers().Set("Content-Type", std::string(type));
  w.Headers().Set("Cache-Control", "no-store");
  (void)w.Write(*bytes);
}

void handlePluginBridgeInfo(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  auto info = e.Plugins().PluginBridgeBootstrap();
  if (!info) return writePluginErr(w, info.error());
  // A string table: its members come out in name order.
  std::map<std::string, std::string> body = {{"schema", "zar.plugin.http.plugins-bridge-info/v1"},
                                             {"label", info->Label},
                                             {"bootstrap_sha256", info->SHA256},
                                             {"csp", info->CSP}};
  writeJSON(w, body);
}

void handlePluginBridgeSessionCreate(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  pluginBridgeSessionRequest req;
  if (auto st = decodePluginJSON(r, req); !st) {
    return writePluginProblemCode(w, "plugin.invalid_input", st.error().Message());
  }
  if (req.PluginID.empty() || req.ContentDigest.empty() || req.ContributionID.empty()) {
    return writePluginProblemCode(w, "plugin.invalid_input",
                                  "plugin_id, content_digest, and contribution_id are required");
  }
  auto opened = e.Plugins().PluginBridgeCreateSession(req.PluginID, req.ContentDigest, req.ContributionID,
                                                      req.FilePath, std::move(req.BridgeOperations));
  if (!opened) return writePluginErr(w, opened.error());
  pluginBridgeSessionBody body;
  body.SessionID = std::move(opened->SessionID);
  body.Nonce = std::move(opened->Nonce);
  writeJSON(w, body);
}

void handlePluginBridgeSessionDelete(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  e.Plugins().PluginBridgeDestroySession(r.PathValue("session"));
  w.WriteHeader(204);
}

void handlePluginBridgeMessage(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string session = r.PathValue("session");
  auto message = r.ReadBody(kPluginBridgeMessageBytes);
  if (!message) {
    if (message.error().Is(net::ErrBodyTooLarge)) {
      return writePluginProblemCode(w, "plugin.bridge_limit_exceeded", "message too large");
    }
    return writePluginProblemCode(w, "plugin.invalid_input", message.error().Message());
  }
  liftRequestLimitForGuestCall(w);  // a "guest.invoke" message runs the guest
  auto reply = e.Plugins().PluginBridgeHandleMessage(r.Context(), session, *message);
  if (!reply) return writePluginErr(w, reply.error());
  pluginBridgeMessageBody body;
  body.Message = std::move(*reply);
  writeJSON(w, body);
}

void handlePluginsAction(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string id = uiTrimmed(r.PathValue("id"));
  const std::string action = uiTrimmed(r.PathValue("action"));
  if (id.empty() || action.empty()) {
    return writePluginInvokeProblem(w, plugincontract::NewProblem("plugin.invalid_input",
                                                                  "plugin id and action are required"));
  }
  pluginActionRequest req;
  if (auto st = decodePluginJSONAllowEmpty(r, req); !st) {
    return writePluginInvokeProblem(w, plugincontract::NewProblem("plugin.invalid_input", st.error().Message()));
  }
  std::string text = req.Input.Text();
  if (base::TrimSpace(text).empty()) text = "{}";
  // Parsed once here; every step of the call reads this parse.
  ::zar::plugins::contrib::ActionInput input = ::zar::plugins::contrib::ParseActionInput(text);
  if (!input.Parsed) {
    return writePluginInvokeProblem(w, plugincontract::NewProblem("plugin.invalid_input", "input is not valid JSON"));
  }
  liftRequestLimitForGuestCall(w);
  // A job the action's answer asks for is this client's request as much as one sent to
  // the jobs route: a job that writes needs what that route asks.
  auto caller = identityFrom(r);
  base::Context ctx = ::zar::plugins::jobs::WithJobRequestCaller(
      r.Context(), {.ReadOnlyServer = s.readOnly(), .MayWrite = caller && users::Has(caller->Caps, "write")});
  auto invoked = e.Plugins().PluginInvokeAction(ctx, id, action, input);
  if (!invoked) return writePluginInvokeErr(w, invoked.error());
  auto result = json::Parse(invoked->Result);
  if (!result || !result->IsObject()) {
    return writePluginProblemCode(w, "plugin.internal", "guest result is not JSON");
  }
  pluginActionBody body;
  body.PluginID = id;
  body.Action = action;
  body.CallID = std::move(invoked->CallID);
  body.ContentDigest = pluginActiveDigest(e, id);
  body.Result = std::move(*result);
  writeJSON(w, body);
}

void handlePluginsInspectorResults(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::string id, inspector;
  if (!inspectorPathIDs(w, r, id, inspector)) return;
  const std::string path = uiTrimmed(r.Query().Get("path"));
  const std::string prefix = uiTrimmed(r.Query().Get("prefix"));
  if (!path.empty() && !prefix.empty()) {
    return writePluginProblemCode(w, "plugin.invalid_input", "path and prefix are mutually exclusive");
  }
  pluginInspectorResultsBody body;
  if (!path.empty()) {
    auto row = e.Plugins().PluginInspectorResult(id, inspector, path);
    if (!row) return writePluginErr(w, row.error());
    body.Results.push_back(inspectorRowFrom(std::move(*row)));
  } else {
    int limit = 0;
    if (const std::string text = uiTrimmed(r.Query().Get("limit")); !text.empty()) {
      auto n = base::ParseInt64(text);
      if (!n || *n < 1) return writePluginProblemCode(w, "plugin.invalid_input", "limit must be a positive integer");
      limit = *n > INT32_MAX ? INT32_MAX : static_cast<int>(*n);
    }
    auto rows = e.Plugins().PluginInspectorQuery(id, inspector, prefix, limit);
    if (!rows) return writePluginErr(w, rows.error());
    for (auto& row : *rows) body.Results.push_back(inspectorRowFrom(std::move(row)));
  }
  body.PluginID = id;
  body.InspectorID = inspector;
  body.ContentDigest = pluginActiveDigest(e, id);
  writeJSON(w, body);
}

void handlePluginsInspectorRebuild(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::string id, inspector;
  if (!inspectorPathIDs(w, r, id, inspector)) return;
  pluginInspectorRebuildRequest req;
  if (auto st = decodePluginJSONAllowEmpty(r, req); !st) {
    return writePluginProblemCode(w, "plugin.invalid_input", st.error().Message());
  }
  liftRequestLimitForGuestCall(w);
  auto [report, st] = e.Plugins().PluginRebuildInspector(r.Context(), id, inspector, req.Paths);
  if (!st) return writePluginErr(w, st.error());
  pluginInspectorRebuildBody body;
  body.PluginID = id;
  body.InspectorID = inspector;
  body.ContentDigest = pluginActiveDigest(e, id);
  body.Purged = report.Purged;
  body.Built = report.Built;
  body.Failed = report.Failed;
  writeJSON(w, body);
}

void handlePluginBootstrap(net::ResponseWriter& w, net::Request& r) {
  // A URL naming an earlier script's digest still gets the current script, but must not
  // keep it a year under the old address, or a stale page would never see a newer one.
  std::string_view cache = kBootstrapImmutable;
  if (const std::string digest = r.PathValue("digest"); !digest.empty()) {
    auto current = pcbridge::BootstrapSHA256Hex("");
    if (!current) return net::HttpError(w, current.error().Message(), 500);
    if (digest != *current) cache = "no-cache";
  }
  serveBootstrapAsset(w, pcbridge::BootstrapBytes(""), "application/javascript; charset=utf-8", cache);
}

void handlePluginBootstrapChrome(net::ResponseWriter& w, net::Request&) {
  serveBootstrapAsset(w, pcbridge::BrowserChromeCSSBytes(""), "text/css; charset=utf-8", kBootstrapImmutable);
}

void handlePluginOccupancyTheme(net::ResponseWriter& w, net::Request&) {
  serveBootstrapAsset(w, pcbridge::OccupancyThemeBytes(""), "application/javascript; charset=utf-8", kBootstrapImmutable);
}

void handlePluginBootstrapFrame(net::ResponseWriter& w, net::Request& r) {
  auto script = pcbridge::BootstrapBytes("");
  if (!script) return net::HttpError(w, script.error().Message(), 500);
  auto digest = pcbridge::BootstrapSHA256Hex("");
  if (!digest) return net::HttpError(w, digest.error().Message(), 500);
  if (const std::string asked = r.PathValue("digest"); !asked.empty() && asked != *digest) return uiNotFound(w);
  auto csp = pcbridge::FrozenIframeCSP(*digest);
  if (!csp) return net::HttpError(w, csp.error().Message(), 500);
  w.Headers().Set("Content-Security-Policy", *csp);
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Headers().Set("Cache-Control", std::string(kBootstrapImmutable));
  std::string page;
  page.reserve(kFrameHead.size() + script->size() + kFrameTail.size());
  page.append(kFrameHead).append(*script).append(kFrameTail);
  (void)w.Write(page);
}

net::Handler bindPluginBootstrap(const Targets& t) { return bootstrapBound<handlePluginBootstrap>(t); }
net::Handler bindPluginBootstrapChrome(const Targets& t) { return bootstrapBound<handlePluginBootstrapChrome>(t); }
net::Handler bindPluginOccupancyTheme(const Targets& t) { return bootstrapBound<handlePluginOccupancyTheme>(t); }
net::Handler bindPluginBootstrapFrame(const Targets& t) { return bootstrapBound<handlePluginBootstrapFrame>(t); }

}  // namespace zar::server::api::plugins
