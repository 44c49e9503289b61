// The host side of the browser bridge of plugin iframes: one session per iframe, each
// with its own bridge host record of the plugin contract that accepts or refuses every
// message, and the eight request operations (project file reads through handles, the
// plugin's own package members, thumbnails, vetting a file for the host's opener and
// calls into the plugin's guest). Sessions and handles live in memory only.
//
// Thread safety: the coordinator's `mu` guards sessions, files and every session's
// bridge host record; it is released before an operation runs, so the requests of one
// session run in parallel. It is taken after the host lock, never before it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugincontract/bridge/session.h"

namespace zar::plugins {

class ContributionsHost;  // plugins/host/contributions_host.h

inline constexpr std::string_view kBootstrapLabel = "zar-browser-plugin-bootstrap/v1";
// A "file.read" without a length reads this much.
inline constexpr int64_t kBridgeDefaultReadBytes = 65536;
// The largest thumbnail a reply carries.
inline constexpr size_t kBridgeMaxThumbnailBytes = 524288;
// The longest media path a request may name.
inline constexpr size_t kBridgeMaxMediaPathBytes = 2048;

struct bridgeSession {
  std::string id;
  std::string pluginID;
  std::string contentDigest;
  std::string contributionID;
  std::string nonce;
  std::vector<std::string> allowedOps;
  std::string filePath;  // the project file the iframe was opened for; may be empty
  std::shared_ptr<plugincontract::bridge::BrowserBridgeHost> host;
  int64_t sourceID = 0;
};

struct bridgeFileHandle {
  std::string path;  // as the iframe gave it
  int64_t size = 0;  // of the whole file at open
  std::string sessID;
};

class bridgeCoordinator {
 public:
  bridgeCoordinator(ContributionsHost* host, std::string repo_root) : host(host), repoRoot(std::move(repo_root)) {}

  // Clears and forgets every session of the plugin and every handle left without a
  // live session of another plugin; run whenever the plugin's workers stop.
  void OnDisable(std::string_view plugin_id);

  ContributionsHost* host;
  std::string repoRoot;  // the schema source root; empty in an installed program
  std::mutex mu;
  std::unordered_map<std::string, bridgeSession> sessions;
  std::unordered_map<std::string, bridgeFileHandle> files;
};

}  // namespace zar::plugins

namespace zar::plugins::contrib {

struct BridgeBootstrap {
  std::string Label;
  std::string SHA256;  // 64 lower-case hexadecimal digits
  std::string CSP;
};

struct BridgeSessionOpened {
  std::string SessionID;
  std::string Nonce;
};

// The bootstrap's label, digest and the frozen policy of a plugin iframe.
Result<BridgeBootstrap> BridgeBootstrapInfo(ContributionsHost& host);
// Ends the plugin's sessions and handles: its runtime stopped.
void EndBridgeSessionsOf(ContributionsHost& host, std::string_view plugin_id);
// Opens a session (arguments are the route's to check); fails only when the random
// source does.
Result<BridgeSessionOpened> BridgeCreateSession(ContributionsHost& host, std::string_view plugin_id,
                                                std::string_view content_digest, std::string_view contribution_id,
                                                std::string_view file_path, std::vector<std::string> allowed_ops);
// Clears and forgets the session and its handles; an unknown id is ignored.
void BridgeDestroySession(ContributionsHost& host, std::string_view session_id);
// One message of the session's iframe: refusals of the session or of the message are
// errors; an accepted request answers a "response" or, when it failed, a "problem"
// message; any other accepted message comes back unchanged.
Result<json::Value> BridgeHandleMessage(ContributionsHost& host, const base::Context& ctx, std::string_view session_id,
                                        std::string_view raw);

}  // namespace zar::plugins::contrib
