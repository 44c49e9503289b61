// The browser bridge: sessions of plugin iframes, message acceptance through the
// session's bridge host record, and the request operations on project files, the
// plugin's package and its guest.
#include "plugins/contrib/bridge.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/ids.h"
#include "files/index/content.h"
#include "files/index/paths.h"
#include "plugincontract/bridge/iframe.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/registry.h"
#include "plugins/contrib/contributions.h"
#include "plugins/contrib/manifest_fields.h"
#include "plugins/host/contributions_host.h"
#include "plugins/hostapi/files_read.h"
#include "plugins/hostapi/manifest_request.h"
#include "plugins/hostapi/read_selection.h"
#include "plugins/runtime/worker.h"

namespace zar::plugins {

void bridgeCoordinator::OnDisable(std::string_view plugin_id) {
  std::lock_guard lock(mu);
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (it->second.pluginID == plugin_id) {
      it->second.host->DestroyIframe(it->second.sourceID);
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = files.begin(); it != files.end();) {
    auto s = sessions.find(it->second.sessID);
    if (s == sessions.end() || s->second.pluginID == plugin_id) {
      it = files.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zar::plugins

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;
namespace pb = zar::plugincontract::bridge;
using pc::jsonschema::Document;

// The unity build puts this file beside others of the namespace.
namespace bridgeops {
namespace {

std::unexpected<Error> refuse(std::string_view code, std::string detail) {
  return Fail(pb::BridgeIssue(std::string(code), std::move(detail)));
}

bridgeCoordinator& coordinatorOf(ContributionsHost& host) {
  host.ensureRuntime();
  std::call_once(host.Contributions().bridgeOnce, [&host] {
    // An installed program has no schema source tree; the embedded documents serve then.
    auto source_root = plugincontract::schema::SourceRoot();
    host.Contributions().bridge = std::make_shared<bridgeCoordinator>(&host, source_root ? *source_root : std::string());
  });
  return *host.Contributions().bridge;
}

// Payload strings count only when they are JSON strings.
std::string payloadText(const Document& payload, std::string_view key) {
  const Document* v = payload.Get(key);
  const std::string* t = v ? v->AsText() : nullptr;
  return t ? *t : std::string();
}

// An integer, a floating number (truncated) or a decimal number text; anything else 0.
int64_t payloadInt(const Document& payload, std::string_view key) {
  const Document* v = payload.Get(key);
  if (const std::string* s = v ? v->AsText() : nullptr) {
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(s->c_str(), &end, 10);
    return !s->empty() && end && *end == '\0' && errno == 0 ? parsed : 0;
  }
  return manifestWholeNumber(&payload, key);
}

json::Value object(json::Value::Object members) { return json::Value::MakeObject(std::move(members)); }

bool sessionOpen(const bridgeSession& s) {
  auto it = s.host->Sessions.find(s.sourceID);
  return it != s.host->Sessions.end() && it->second.Active && !it->second.Cleared;
}

// The file a request may open: the session's own, or another project file only under
// the release's read grant and its extension scope.
Status fileOpenAllowed(ContributionsHost& host, const bridgeSession& s, std::string_view path) {
  if (path == s.filePath) return {};
  auto own = hostapi::canonicalHostReadPath(s.filePath);
  auto asked = hostapi::canonicalHostReadPath(path);
  if (own && asked && *own == *asked) return {};
  GrantLookup read = host.lookupGrant(s.pluginID, s.contentDigest, "project.files.read-selected");
  if (read.Found) {
    json::Value scope = anyMapObject(read.Scope);
    if (hostapi::grantExtensionAllowed(read.Capability, &scope, hostapi::hostPathExtension(path))) return {};
  }
  return refuse(pb::kUnknownOperation, "operation is not granted");
}

Result<json::Value> fileOpen(ContributionsHost& host, bridgeCoordinator& co, const bridgeSession& s,
                             const Document& payload) {
  std::string path = payloadText(payload, "path");
  if (path.empty()) path = s.filePath;
  if (path.empty()) return refuse(pb::kLimitExceeded, "missing file path");
  ZAR_CHECK(fileOpenAllowed(host, s, path));
  // The probe belongs to the handle, not to this request: a cancelled request must not
  // leave a handle without its size.
  files::Content probe = ZAR_TRY(hostapi::hostContentWindow(&host, base::Context::Background(), path, 0, 0));
  std::string token = ZAR_TRY(base::RandomHex(16));
  {
    std::lock_guard lock(co.mu);
    if (!sessionOpen(s)) return refuse(pb::kBadSession, "session closed");
    co.files[token] = bridgeFileHandle{path, probe.Size, s.id};
    ZAR_CHECK(s.host->IssueHandle(s.sourceID, token));
  }
  return object({{"handle", token},
                 {"size", json::Value(static_cast<long long>(probe.Size))},
                 {"offset", 0},
                 {"length", json::Value(static_cast<long long>(probe.Length))}});
}

Result<json::Value> fileRead(ContributionsHost& host, bridgeCoordinator& co, const base::Context& ctx,
                             const bridgeSession& s, const Document& payload) {
  std::string handle = payloadText(payload, "handle");
  bridgeFileHandle file;
  {
    std::lock_guard lock(co.mu);
    if (!sessionOpen(s)) return refuse(pb::kBadSession, "session closed");
    if (!s.host->UseHandle(s.sourceID, handle)) return refuse(pb::kBadSession, "handle revoked or unknown");
    auto it = co.files.find(handle);
    if (it == co.files.end()) return refuse(pb::kBadSession, "unknown handle");
    file = it->second;
  }
  int64_t offset = payloadInt(payload, "offset");
  int64_t length = payloadInt(payload, "length");
  if (length <= 0) length = kBridgeDefaultReadBytes;
  files::Content c = ZAR_TRY(hostapi::hostContentWindow(&host, ctx, file.path, offset, length));
  return object({{"offset", json::Value(static_cast<long long>(c.Offset))},
                 {"length", json::Value(static_cast<long long>(c.Length))},
                 {"size", json::Value(static_cast<long long>(c.Size))},
                 {"truncated", c.Truncated},
                 {"data_b64", base::Base64Encode(c.Data)}});
}

json::Value fileClose(bridgeCoordinator& co, const bridgeSession& s, const Document& payload) {
  std::string handle = payloadText(payload, "handle");
  std::lock_guard lock(co.mu);
  // Another session's handle stays usable by its owner.
  if (auto it = co.files.find(handle); it != co.files.end() && it->second.sessID == s.id) co.files.erase(it);
  return object({{"closed", true}});
}

Result<json::Value> assetList(ContributionsHost& host, const bridgeSession& s, const Document& payload) {
  std::string prefix = payloadText(payload, "prefix");
  if (prefix.empty()) prefix = "browser/";
  std::vector<std::string> members = ZAR_TRY(host.PluginListArchiveMembers(s.pluginID, s.contentDigest, prefix));
  json::Value::Array list(members.begin(), members.end());
  return object({{"members", json::Value::MakeArray(std::move(list))}});
}

Result<json::Value> assetRead(ContributionsHost& host, const bridgeSession& s, const Document& payload) {
  std::string path = payloadText(payload, "path");
  if (path.empty()) return refuse(pb::kLimitExceeded, "missing asset path");
  std::string bytes = ZAR_TRY(host.PluginReadMember(s.pluginID, s.contentDigest, path));
  return object({{"path", path}, {"data_b64", base::Base64Encode(bytes)}});
}

Result<json::Value> guestInvoke(ContributionsHost& host, const base::Context& ctx, const bridgeSession& s,
                                const Document& payload) {
  std::string operation = payloadText(payload, "operation");
  if (operation.empty()) return refuse(pb::kLimitExceeded, "missing guest operation");
  std::string input = "{}";
  if (const Document* in = payload.Get("input"); in && !std::holds_alternative<std::monostate>(in->variant())) {
    input = ZAR_TRY(json::Encode(hostapi::documentValue(*in)));
  }
  runtime::CallEnvelope env = ZAR_TRY(runtime::marshalCallEnvelope(input, runtime::NewInvokeCallID(), {}));
  // The guest may read exactly the file its iframe was opened for.
  std::vector<std::string> selection;
  if (!s.filePath.empty()) selection.push_back(s.filePath);
  base::Context call_ctx = hostapi::withHostReadSelection(ctx, env.CallID, selection);
  std::string result = ZAR_TRY(host.invokePrepare(call_ctx, s.pluginID, s.contentDigest, operation, env.Envelope));
  json::Value decoded = json::Value::MakeObject();
  if (!result.empty()) decoded = ZAR_TRY(json::Parse(result));
  return object({{"result", std::move(decoded)}});
}

// Whether the session's contribution may use a media operation: the bridge grant of its
// release (and its operations list), then a viewer or an available panel of the session
// that lists the operation.
Status mediaAuthorized(ContributionsHost& host, const bridgeSession& s, std::string_view operation) {
  GrantLookup grant = host.lookupGrant(s.pluginID, s.contentDigest, "browser.bridge");
  if (!grant.Found) return refuse(pb::kUnknownOperation, "operation is not granted");
  if (auto ops = grant.Scope.find("operations"); ops != grant.Scope.end() && ops->second.IsArray()) {
    const auto& list = ops->second.Elements();
    bool listed = std::any_of(list.begin(), list.end(),
                              [&](const json::Value& v) { return v.IsString() && v.AsString() == operation; });
    if (!listed) return refuse(pb::kUnknownOperation, "operation is not granted");
  }
  ContributionsView view = ZAR_TRY(PluginContributions(&host));
  auto lists = [&](const std::vector<std::string>& ops) {
    return std::find(ops.begin(), ops.end(), operation) != ops.end();
  };
  for (const PanelContribution& p : view.Panels) {
    if (p.PluginID == s.pluginID && p.ContentDigest == s.contentDigest && p.ContributionID == s.contributionID &&
        p.Available && lists(p.BridgeOps)) {
      return {};
    }
  }
  for (const ViewerContribution& v : view.Viewers) {
    if (v.PluginID == s.pluginID && v.ContentDigest == s.contentDigest && v.ContributionID == s.contributionID &&
        lists(v.BridgeOps)) {
      return {};
    }
  }
  return refuse(pb::kUnknownOperation, "operation is not granted to this panel");
}

Result<std::string> mediaPath(const Document& payload) {
  const Document* v = payload.Get("path");
  const std::string* path = v ? v->AsText() : nullptr;
  if (!path || path->empty() || path->size() > kBridgeMaxMediaPathBytes) {
    return refuse(pb::kLimitExceeded, "a project file path is required");
  }
  auto parsed = files::ParseZarPath(*path);
  if (!parsed || parsed->Rel.empty()) return refuse(pb::kLimitExceeded, "invalid project file path");
  return *path;
}

Result<json::Value> thumbRead(ContributionsHost& host, const base::Context& ctx, const bridgeSession& s,
                              const Document& payload) {
  ZAR_CHECK(mediaAuthorized(host, s, "thumb.read"));
  std::string path = ZAR_TRY(mediaPath(payload));
  if (!host.Services().thumbnail) return refuse(pb::kLimitExceeded, "thumbnail service unavailable");
  ZAR_CHECK(hostapi::hostContentWindow(&host, base::Context::Background(), path, 0, 0));
  std::string bytes = ZAR_TRY(host.Services().thumbnail->Thumbnail(ctx, path));
  if (bytes.size() > kBridgeMaxThumbnailBytes) return refuse(pb::kLimitExceeded, "thumbnail exceeds bridge limit");
  return object({{"mime", "image/jpeg"}, {"data_b64", base::Base64Encode(bytes)}});
}

Result<json::Value> hostOpenFile(ContributionsHost& host, const bridgeSession& s, const Document& payload) {
  ZAR_CHECK(mediaAuthorized(host, s, "host.open-file"));
  std::string path = ZAR_TRY(mediaPath(payload));
  ZAR_CHECK(hostapi::hostContentWindow(&host, base::Context::Background(), path, 0, 0));
  return object({{"path", path}});
}

Result<json::Value> execute(ContributionsHost& host, bridgeCoordinator& co, const base::Context& ctx,
                            const bridgeSession& s, std::string_view operation, const Document& payload) {
  if (operation == "file.open") return fileOpen(host, co, s, payload);
  if (operation == "file.read") return fileRead(host, co, ctx, s, payload);
  if (operation == "file.close") return fileClose(co, s, payload);
  if (operation == "asset.list") return assetList(host, s, payload);
  if (operation == "asset.read") return assetRead(host, s, payload);
  if (operation == "guest.invoke") return guestInvoke(host, ctx, s, payload);
  if (operation == "thumb.read") return thumbRead(host, ctx, s, payload);
  if (operation == "host.open-file") return hostOpenFile(host, s, payload);
  return refuse(pb::kUnknownOperation, std::string(operation));
}

// A member of the request copied into a reply: null when absent.
json::Value copied(const Document& message, std::string_view key) {
  const Document* v = message.Get(key);
  return v ? hostapi::documentValue(*v) : json::Value(nullptr);
}

json::Value problemReply(const Document& message, const Error& err) {
  std::string code = "plugin.internal";
  std::string detail = err.Message();
  if (const auto* b = err.As<pb::BrowserBridgeIssue>()) {
    code = b->Code;
    detail = b->Detail;
  } else if (const auto* p = err.As<pc::PackageIssue>()) {
    code = p->Code;
    detail = p->Detail;
  }
  return object({{"schema", std::string(pb::kBridgeSchema)},
                 {"type", "problem"},
                 {"nonce", copied(message, "nonce")},
                 {"session_id", copied(message, "session_id")},
                 {"call_id", copied(message, "call_id")},
                 {"code", code},
                 {"detail", detail}});
}

}  // namespace
}  // namespace bridgeops

void EndBridgeSessionsOf(ContributionsHost& host, std::string_view plugin_id) {
  bridgeops::coordinatorOf(host).OnDisable(plugin_id);
}

using namespace bridgeops;

Result<BridgeBootstrap> BridgeBootstrapInfo(ContributionsHost& host) {
  bridgeCoordinator& co = coordinatorOf(host);
  BridgeBootstrap info;
  info.Label = std::string(kBootstrapLabel);
  info.SHA256 = ZAR_TRY(pb::BootstrapSHA256Hex(co.repoRoot));
  info.CSP = ZAR_TRY(pb::FrozenIframeCSP(info.SHA256));
  return info;
}

Result<BridgeSessionOpened> BridgeCreateSession(ContributionsHost& host, std::string_view plugin_id,
                                                std::string_view content_digest, std::string_view contribution_id,
                                                std::string_view file_path, std::vector<std::string> allowed_ops) {
  bridgeCoordinator& co = coordinatorOf(host);
  std::lock_guard lock(co.mu);
  auto source_id = static_cast<int64_t>(co.sessions.size()) + 1;
  pb::BrowserBridgeSession record =
      ZAR_TRY(pb::NewBrowserBridgeSession(source_id, std::string(plugin_id), std::string(content_digest),
                                          std::string(contribution_id), allowed_ops));
  auto bridge_host = std::make_shared<pb::BrowserBridgeHost>();
  bridge_host->RepoRoot = co.repoRoot;
  bridgeSession s;
  s.id = record.SessionID;
  s.nonce = record.Nonce;
  s.pluginID = std::string(plugin_id);
  s.contentDigest = std::string(content_digest);
  s.contributionID = std::string(contribution_id);
  s.allowedOps = std::move(allowed_ops);
  s.filePath = std::string(file_path);
  s.sourceID = source_id;
  bridge_host->Sessions.emplace(source_id, std::move(record));
  s.host = std::move(bridge_host);
  BridgeSessionOpened opened{s.id, s.nonce};
  co.sessions.emplace(s.id, std::move(s));
  return opened;
}

void BridgeDestroySession(ContributionsHost& host, std::string_view session_id) {
  bridgeCoordinator& co = coordinatorOf(host);
  std::lock_guard lock(co.mu);
  auto it = co.sessions.find(std::string(session_id));
  if (it == co.sessions.end()) return;
  it->second.host->DestroyIframe(it->second.sourceID);
  std::erase_if(co.files, [&](const auto& f) { return f.second.sessID == it->first; });
  co.sessions.erase(it);
}

Result<json::Value> BridgeHandleMessage(ContributionsHost& host, const base::Context& ctx, std::string_view session_id,
                                        std::string_view raw) {
  bridgeCoordinator& co = coordinatorOf(host);
  bridgeSession s;
  Document message;
  {
    std::lock_guard lock(co.mu);
    auto it = co.sessions.find(std::string(session_id));
    if (it == co.sessions.end()) return refuse(pb::kBadSession, "unknown bridge session");
    s = it->second;
    message = ZAR_TRY(s.host->AcceptMessage(s.sourceID, raw));
  }
  const Document* type = message.Get("type");
  if (!type || !type->AsText() || *type->AsText() != "request") return hostapi::documentValue(message);

  std::string operation = payloadText(message, "operation");
  std::string call_id = payloadText(message, "call_id");
  const Document* p = message.Get("payload");
  Document payload = p && p->AsObject() ? *p : Document(pc::jsonschema::Object{});
  Result<json::Value> output = execute(host, co, ctx, s, operation, payload);
  {
    // The call leaves the in-flight set whatever its outcome, so a failure never holds
    // one of the session's places.
    std::lock_guard lock(co.mu);
    (void)s.host->CompleteCall(s.sourceID, call_id);
  }
  if (!output) return problemReply(message, output.error());
  return object({{"schema", std::string(pb::kBridgeSchema)},
                 {"type", "response"},
                 {"nonce", copied(message, "nonce")},
                 {"session_id", s.id},
                 {"call_id", call_id},
                 {"output", std::move(*output)}});
}

}  // namespace zar::plugins::contrib
