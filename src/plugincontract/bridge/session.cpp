#include "plugincontract/bridge/session.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "base/ids.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"

namespace zar::plugincontract::bridge {

namespace sessionrules {
namespace {

std::unexpected<Error> refuse(std::string_view code, std::string detail) {
  return Fail(BridgeIssue(std::string(code), std::move(detail)));
}

// A member as text: a text itself, another value in its plain written form, a missing
// member (or one with no plain form) empty.
std::string memberText(const Document& message, std::string_view key) {
  const Document* v = message.Get(key);
  if (v == nullptr) return "";
  if (const std::string* s = v->AsText()) return *s;
  if (const int64_t* i = v->AsInt()) return std::to_string(*i);
  if (const bool* b = v->AsBool()) return *b ? "true" : "false";
  if (const double* d = v->AsFloat()) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
    return ec == std::errc() ? std::string(buf, end) : "";
  }
  if (const jsonschema::NumberText* n = v->AsNumberText()) return n->text;
  return "";
}

// A member as an integer: an integer, a float truncated toward zero, or a decimal
// number text; anything else counts as absent.
std::optional<int64_t> memberInt(const Document& message, std::string_view key) {
  const Document* v = message.Get(key);
  if (v == nullptr) return std::nullopt;
  if (const int64_t* i = v->AsInt()) return *i;
  if (const double* d = v->AsFloat()) {
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(*d));
  }
  if (const std::string* s = v->AsText()) {
    int64_t out = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    if (ec == std::errc() && end == s->data() + s->size() && !s->empty()) return out;
  }
  return std::nullopt;
}

Status checkBinding(const BrowserBridgeSession& session, const Document& message) {
  struct Binding {
    std::string_view member;
    const std::string* want;
    std::string_view code;
    std::string_view detail;
  };
  const Binding bindings[] = {
      {"nonce", &session.Nonce, kBadNonce, "nonce mismatch"},
      {"session_id", &session.SessionID, kBadSession, "session id mismatch"},
      {"plugin_id", &session.PluginID, kBadSession, "plugin id mismatch"},
      {"content_digest", &session.ContentDigest, kDigestStale, "content digest mismatch"},
      {"contribution_id", &session.ContributionID, kBadSession, "contribution id mismatch"},
  };
  // Absent or empty members are not compared: an "asset" carries no nonce, and the
  // schema makes every binding member required where it matters.
  for (const Binding& b : bindings) {
    const std::string got = memberText(message, b.member);
    if (!got.empty() && got != *b.want) return refuse(b.code, std::string(b.detail));
  }
  if (auto major = memberInt(message, "bridge_major"); major && *major != session.BridgeMajor) {
    return refuse(kBadSession, "bridge major mismatch");
  }
  return {};
}

// The request checks of an accepted binding; on success the call is in flight.
Status acceptRequest(BrowserBridgeSession& session, const Document& message) {
  if (!session.HandshakeComplete) return refuse(kBadSession, "handshake incomplete");
  const std::string operation = memberText(message, "operation");
  const auto& allowed = session.AllowedOperations;
  if (std::find(allowed.begin(), allowed.end(), operation) == allowed.end()) {
    return refuse(kUnknownOperation, "operation not allowlisted: " + operation);
  }
  std::string call_id = memberText(message, "call_id");
  if (call_id.empty()) return refuse(kLimitExceeded, "missing call_id");
  if (session.inflight.size() >= kMaxInflightCalls) {
    return refuse(kLimitExceeded, "more than " + std::to_string(kMaxInflightCalls) + " in-flight calls");
  }
  session.inflight.insert(std::move(call_id));
  return {};
}

void clear(BrowserBridgeSession& session) {
  session.handles.clear();
  session.inflight.clear();
  session.SessionID.clear();
  session.Nonce.clear();
  session.Active = false;
  session.Cleared = true;
  session.HandshakeComplete = false;
}

bool isOpen(const BrowserBridgeSession& session) { return session.Active && !session.Cleared; }

}  // namespace
}  // namespace sessionrules

int JSONNestingDepth(const Document& value) {
  int deepest = 0;
  if (const jsonschema::Object* object = value.AsObject()) {
    for (const auto& [key, member] : *object) deepest = std::max(deepest, JSONNestingDepth(member));
    return deepest + 1;
  }
  if (const jsonschema::List* list = value.AsList()) {
    for (const Document& item : *list) deepest = std::max(deepest, JSONNestingDepth(item));
    return deepest + 1;
  }
  return 0;
}

Result<Document> ValidateBridgeMessageRaw(std::string_view schema_root, std::string_view raw) {
  using sessionrules::refuse;
  if (raw.size() > kMaxMessageBytes) {
    return refuse(kLimitExceeded, "message exceeds " + std::to_string(kMaxMessageBytes) + " bytes");
  }
  auto message = schema::DecodeJSONDocument(raw);
  if (!message) return refuse(kLimitExceeded, "message is not valid JSON: " + message.error().Message());
  if (JSONNestingDepth(*message) > kMaxNestingDepth) {
    return refuse(kLimitExceeded, "JSON nesting exceeds " + std::to_string(kMaxNestingDepth) + " levels");
  }
  if (message->AsObject() == nullptr) return refuse(kLimitExceeded, "bridge message root must be object");
  if (auto valid = schema::Validate(schema_root, kBridgeSchema, *message); !valid) {
    return refuse(kLimitExceeded, "schema validation failed: " + valid.error().Message());
  }
  return std::move(*message);
}

Result<BrowserBridgeSession> NewBrowserBridgeSession(int64_t source_id, std::string plugin_id,
                                                     std::string content_digest, std::string contribution_id,
                                                     std::vector<std::string> allowed_operations) {
  BrowserBridgeSession session;
  session.SessionID = ZAR_TRY(base::RandomHex(32));
  session.Nonce = ZAR_TRY(base::RandomHex(32));
  session.PluginID = std::move(plugin_id);
  session.ContentDigest = std::move(content_digest);
  session.ContributionID = std::move(contribution_id);
  session.AllowedOperations = std::move(allowed_operations);
  session.SourceID = source_id;
  return session;
}

Result<Document> BrowserBridgeHost::AcceptMessage(int64_t source_id, std::string_view raw) {
  using namespace sessionrules;
  auto it = Sessions.find(source_id);
  if (it == Sessions.end()) return refuse(kBadSource, "unknown iframe source");
  BrowserBridgeSession& session = it->second;
  if (!isOpen(session)) return refuse(kBadSession, "session closed");
  Document message = ZAR_TRY(ValidateBridgeMessageRaw(RepoRoot, raw));
  if (memberText(message, "schema") != kBridgeSchema) return refuse(kBadSchema, "unsupported schema version");
  ZAR_CHECK(checkBinding(session, message));

  const std::string type = memberText(message, "type");
  if (type == "hello-ack") {
    session.HandshakeComplete = true;
  } else if (type == "request") {
    ZAR_CHECK(acceptRequest(session, message));
  } else if (type != "hello" && type != "cancel" && type != "resize" && !session.HandshakeComplete) {
    return refuse(kBadSession, "handshake incomplete");
  }
  return message;
}

Status BrowserBridgeHost::IssueHandle(int64_t source_id, std::string_view handle) {
  auto it = Sessions.find(source_id);
  if (it == Sessions.end() || !sessionrules::isOpen(it->second)) {
    return sessionrules::refuse(kBadSession, "session closed");
  }
  it->second.handles.emplace(handle);
  return {};
}

Status BrowserBridgeHost::UseHandle(int64_t source_id, std::string_view handle) const {
  auto it = Sessions.find(source_id);
  if (it == Sessions.end() || !sessionrules::isOpen(it->second)) {
    return sessionrules::refuse(kBadSession, "session closed");
  }
  if (!it->second.handles.contains(std::string(handle))) {
    return sessionrules::refuse(kBadSession, "handle revoked or unknown");
  }
  return {};
}

Status BrowserBridgeHost::CompleteCall(int64_t source_id, std::string_view call_id) {
  auto it = Sessions.find(source_id);
  if (it == Sessions.end()) return sessionrules::refuse(kBadSession, "session closed");
  // A session cleared while its request ran has no calls left; the answer is not an error.
  it->second.inflight.erase(std::string(call_id));
  return {};
}

void BrowserBridgeHost::DestroyIframe(int64_t source_id) {
  if (auto it = Sessions.find(source_id); it != Sessions.end()) sessionrules::clear(it->second);
}

void BrowserBridgeHost::OnDisable(std::string_view plugin_id) {
  for (auto& [source, session] : Sessions) {
    if (session.PluginID == plugin_id) sessionrules::clear(session);
  }
}

}  // namespace zar::plugincontract::bridge
