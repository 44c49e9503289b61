// Browser bridge messages and the sessions of plugin iframes. A raw message from an
// iframe is bounded, parsed and checked against "zar.browser-bridge/v1"
// (ValidateBridgeMessageRaw), then bound to the iframe's session and allowed or refused
// by AcceptMessage; every refusal is a BrowserBridgeIssue and leaves the session as it
// was. A host and its sessions have no lock of their own: the bridge coordinator holds
// a lock covering the host around every call here.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugincontract/bridge/issue.h"
#include "plugincontract/schema/jsonschema/document.h"

namespace zar::plugincontract::bridge {

using jsonschema::Document;

inline constexpr std::string_view kBridgeSchema = "zar.browser-bridge/v1";
// Bounded before parsing, so a hostile iframe cannot make the server parse more.
inline constexpr size_t kMaxMessageBytes = 1048576;
inline constexpr int kMaxNestingDepth = 32;
inline constexpr size_t kMaxInflightCalls = 16;

// The codes a bridge refusal carries.
inline constexpr std::string_view kBadSource = "plugin.bridge_bad_source";
inline constexpr std::string_view kBadNonce = "plugin.bridge_bad_nonce";
inline constexpr std::string_view kBadSession = "plugin.bridge_bad_session";
inline constexpr std::string_view kBadSchema = "plugin.bridge_bad_schema";
inline constexpr std::string_view kUnknownOperation = "plugin.bridge_unknown_operation";
inline constexpr std::string_view kLimitExceeded = "plugin.bridge_limit_exceeded";
inline constexpr std::string_view kDigestStale = "plugin.digest_stale";

// One plugin iframe's session. Cleared for good by DestroyIframe or OnDisable: the
// tokens and sets are emptied, and the record stays so later messages are answered
// "session closed".
struct BrowserBridgeSession {
  std::string SessionID;
  std::string Nonce;
  std::string PluginID;
  std::string ContentDigest;
  std::string ContributionID;
  int64_t BridgeMajor = 1;
  std::vector<std::string> AllowedOperations;
  int64_t SourceID = 0;
  bool HandshakeComplete = false;
  bool Active = true;
  bool Cleared = false;
  // File handles issued to this session.
  std::set<std::string> handles;
  // Call ids of accepted requests the coordinator has not answered yet.
  std::set<std::string> inflight;

  bool operator==(const BrowserBridgeSession&) const = default;
};

// A new active session with fresh session id and nonce (32 lower-case hexadecimal digits
// of 16 random bytes each); fails only when the random source does.
Result<BrowserBridgeSession> NewBrowserBridgeSession(int64_t source_id, std::string plugin_id,
                                                     std::string content_digest, std::string contribution_id,
                                                     std::vector<std::string> allowed_operations);

// The iframe sessions of one coordinator session, keyed by iframe source id.
struct BrowserBridgeHost {
  // The schema source root handed to schema validation; empty in a normal installation.
  std::string RepoRoot;
  std::map<int64_t, BrowserBridgeSession> Sessions;

  // The checked message object of source, for the caller to act on; requests are
  // counted in flight until CompleteCall.
  Result<Document> AcceptMessage(int64_t source_id, std::string_view raw);
  // Records a file handle issued to the session.
  Status IssueHandle(int64_t source_id, std::string_view handle);
  // No error when the session holds handle.
  Status UseHandle(int64_t source_id, std::string_view handle) const;
  // The call leaves the in-flight set, whether its execution succeeded or failed.
  Status CompleteCall(int64_t source_id, std::string_view call_id);
  // Clears the session of source (nothing for an unknown source).
  void DestroyIframe(int64_t source_id);
  // Clears every session of plugin_id; run whenever the plugin's runtime stops.
  void OnDisable(std::string_view plugin_id);
};

// The message object of raw: at most kMaxMessageBytes, one JSON value nested at most
// kMaxNestingDepth deep, an object valid under "zar.browser-bridge/v1". Every refusal
// has the code plugin.bridge_limit_exceeded.
Result<Document> ValidateBridgeMessageRaw(std::string_view schema_root, std::string_view raw);

// 0 for a scalar or null; 1 plus the deepest member or item for an object or list.
int JSONNestingDepth(const Document& value);

}  // namespace zar::plugincontract::bridge
