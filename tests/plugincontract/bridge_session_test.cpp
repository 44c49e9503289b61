#include "plugincontract/bridge/session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "plugincontract/bridge/issue.h"
#include "plugincontract/schema/documents.h"

namespace zar::plugincontract::bridge {
namespace {

constexpr int64_t kSource = 7;
const std::string kNonce = "0123456789abcdef0123456789abcdef";
const std::string kSessionID = "fedcba9876543210fedcba9876543210";
const std::string kPlugin = "acme.hex-view";
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kContribution = "hex.viewer";

// A message as (member, raw JSON) pairs, so a case can replace or drop one member.
using Members = std::vector<std::pair<std::string, std::string>>;

std::string str(const std::string& s) { return "\"" + s + "\""; }

Members bound(const std::string& type) {
  return {{"schema", str("zar.browser-bridge/v1")}, {"type", str(type)},
          {"bridge_major", "1"},                       {"plugin_id", str(kPlugin)},
          {"content_digest", str(kDigest)},         {"contribution_id", str(kContribution)},
          {"nonce", str(kNonce)},                   {"session_id", str(kSessionID)}};
}

// Replaces member (appending it when absent); no value drops it.
Members with(Members m, const std::string& member, std::optional<std::string> raw) {
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it->first != member) continue;
    if (raw) it->second = *raw;
    else m.erase(it);
    return m;
  }
  if (raw) m.emplace_back(member, *raw);
  return m;
}

std::string encode(const Members& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) out += (out.size() > 1 ? "," : "") + str(k) + ":" + v;
  return out + "}";
}

// The n-th call id: 26 Crockford digits.
std::string callID(int n) {
  static const char digits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id(26, '0');
  for (int i = 25; n > 0; --i, n /= 32) id[i] = digits[n % 32];
  return id;
}

std::string request(int call, const std::string& operation = "files.read") {
  Members m = bound("request");
  m = with(m, "call_id", str(callID(call)));
  m = with(m, "operation", str(operation));
  return encode(with(m, "payload", "{}"));
}

BrowserBridgeHost newHost() {
  BrowserBridgeHost host;
  BrowserBridgeSession s;
  s.SessionID = kSessionID;
  s.Nonce = kNonce;
  s.PluginID = kPlugin;
  s.ContentDigest = kDigest;
  s.ContributionID = kContribution;
  s.AllowedOperations = {"files.read", "files.list"};
  s.SourceID = kSource;
  host.Sessions.emplace(kSource, s);
  return host;
}

BrowserBridgeHost handshaken() {
  BrowserBridgeHost host = newHost();
  EXPECT_TRUE(host.AcceptMessage(kSource, encode(bound("hello-ack"))));
  return host;
}

void expectIssue(const Error& err, std::string_view code, std::string_view detail) {
  const BrowserBridgeIssue* issue = err.As<BrowserBridgeIssue>();
  ASSERT_NE(issue, nullptr) << err.Message();
  EXPECT_EQ(issue->Code, code);
  EXPECT_EQ(issue->Detail, detail);
  EXPECT_EQ(err.Message(), std::string(code) + ": " + std::string(detail));
}

// A hello padded with trailing blanks to exactly size bytes.
std::string paddedHello(size_t size) {
  std::string raw = encode(bound("hello"));
  raw.resize(size, ' ');
  return raw;
}

// A hello whose payload nests objects so that the whole message is depth levels deep.
std::string helloOfDepth(int depth) {
  std::string payload = "{}";
  for (int i = 2; i < depth; ++i) payload = "{\"a\":" + payload + "}";
  return encode(with(bound("hello"), "payload", payload));
}

TEST(ValidateBridgeMessageRaw, BoundsBeforeAndAfterParsing) {
  EXPECT_TRUE(ValidateBridgeMessageRaw("", paddedHello(kMaxMessageBytes)));
  EXPECT_TRUE(ValidateBridgeMessageRaw("", helloOfDepth(32)));
  auto asset = with(with(with(bound("asset"), "nonce", std::nullopt), "path", str("browser/index.js")), "bytes",
                    "3");
  EXPECT_TRUE(ValidateBridgeMessageRaw("", encode(with(asset, "bytes_b64", str("YWJj")))));

  struct Case {
    std::string name, raw, detail;
    bool prefix = false;
  } cases[] = {
      // Not even valid JSON, so only the size can have refused it.
      {"one byte over", std::string(kMaxMessageBytes + 1, '['), "message exceeds 1048576 bytes"},
      {"not JSON", "{\"schema\":", "message is not valid JSON: ", true},
      {"two values", "{} {}", "message is not valid JSON: ", true},
      {"depth 33", helloOfDepth(33), "JSON nesting exceeds 32 levels"},
      {"array root", "[{\"schema\":\"zar.browser-bridge/v1\"}]", "bridge message root must be object"},
      {"text root", "\"hello\"", "bridge message root must be object"},
      {"binding missing", encode(with(bound("hello"), "session_id", std::nullopt)), "schema validation failed: ", true},
      {"unknown member", encode(with(bound("hello"), "extra", "1")), "schema validation failed: ", true},
      {"asset without bytes", encode(with(with(bound("asset"), "path", str("browser/a.js")), "bytes", "1")),
       "schema validation failed: ", true},
  };
  for (const Case& c : cases) {
    auto got = ValidateBridgeMessageRaw("", c.raw);
    ASSERT_FALSE(got) << c.name;
    const BrowserBridgeIssue* issue = got.error().As<BrowserBridgeIssue>();
    ASSERT_NE(issue, nullptr) << c.name;
    EXPECT_EQ(issue->Code, "plugin.bridge_limit_exceeded") << c.name;
    if (c.prefix) {
      EXPECT_TRUE(issue->Detail.starts_with(c.detail) && issue->Detail.size() > c.detail.size())
          << c.name << ": " << issue->Detail;
    } else {
      EXPECT_EQ(issue->Detail, c.detail) << c.name;
    }
  }
}

TEST(JSONNestingDepth, CountsContainersOnly) {
  struct Case {
    std::string json;
    int depth;
  } cases[] = {{"3", 0}, {"null", 0}, {"\"x\"", 0}, {"{}", 1}, {"[]", 1}, {"{\"a\":1,\"b\":\"c\"}", 1},
               {"[[],{}]", 2}, {"{\"a\":[{\"b\":[]}],\"c\":{}}", 4}};
  for (const Case& c : cases) {
    auto doc = schema::DecodeJSONDocument(c.json);
    ASSERT_TRUE(doc) << c.json;
    EXPECT_EQ(JSONNestingDepth(*doc), c.depth) << c.json;
  }
}

TEST(AcceptMessage, RefusalsCarryTheirIssueAndChangeNothing) {
  struct Case {
    std::string name;
    bool after_handshake;
    int64_t source;
    std::string raw, code, detail;
  } cases[] = {
      {"unknown source", true, 99, encode(bound("theme")), "plugin.bridge_bad_source", "unknown iframe source"},
      {"wrong nonce", false, kSource, encode(with(bound("hello"), "nonce", str(std::string(32, 'f')))),
       "plugin.bridge_bad_nonce", "nonce mismatch"},
      {"wrong session id", true, kSource, encode(with(bound("hello-ack"), "session_id", str("other"))),
       "plugin.bridge_bad_session", "session id mismatch"},
      {"wrong plugin", true, kSource, encode(with(bound("hello"), "plugin_id", str("acme.other"))),
       "plugin.bridge_bad_session", "plugin id mismatch"},
      {"stale digest", true, kSource,
       encode(with(bound("hello"), "content_digest", str("sha256:" + std::string(64, 'b')))), "plugin.digest_stale",
       "content digest mismatch"},
      {"wrong contribution", true, kSource, encode(with(bound("hello"), "contribution_id", str("hex.other"))),
       "plugin.bridge_bad_session", "contribution id mismatch"},
      // The nonce is compared first, so a message wrong in several members names it.
      {"nonce first", true, kSource,
       encode(with(with(bound("hello"), "plugin_id", str("acme.other")), "nonce", str(std::string(24, 'x')))),
       "plugin.bridge_bad_nonce", "nonce mismatch"},
      {"request before hello-ack", false, kSource, request(1), "plugin.bridge_bad_session", "handshake incomplete"},
      {"theme before hello-ack", false, kSource, encode(with(bound("theme"), "theme", str("dark"))),
       "plugin.bridge_bad_session", "handshake incomplete"},
      {"operation not allowed", true, kSource, request(1, "files.write"), "plugin.bridge_unknown_operation",
       "operation not allowlisted: files.write"},
      {"operation by prefix", true, kSource, request(1, "files.rea"), "plugin.bridge_unknown_operation",
       "operation not allowlisted: files.rea"},
      {"over the size bound", true, kSource, paddedHello(kMaxMessageBytes + 1), "plugin.bridge_limit_exceeded",
       "message exceeds 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserBridgeHost host = c.after_handshake ? handshaken() : newHost();
    if (c.after_handshake) {
      ASSERT_TRUE(host.AcceptMessage(kSource, request(5)));
      ASSERT_TRUE(host.IssueHandle(kSource, "h-1"));
    }
    const BrowserBridgeHost before = host;
    auto got = host.AcceptMessage(c.source, c.raw);
    ASSERT_FALSE(got);
    expectIssue(got.error(), c.code, c.detail);
    EXPECT_EQ(host.Sessions, before.Sessions);
  }
}

TEST(AcceptMessage, HandshakeGatesRequestsAndLaterTypes) {
  BrowserBridgeHost host = newHost();
  const BrowserBridgeSession& s = host.Sessions.at(kSource);

  // A correct hello from the iframe is accepted but completes nothing.
  auto hello = host.AcceptMessage(kSource, encode(bound("hello")));
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ(*hello->Get("type")->AsText(), "hello");
  EXPECT_FALSE(s.HandshakeComplete);

  // Resize and cancel pass at any time; cancel frees nothing it was not given.
  EXPECT_TRUE(host.AcceptMessage(kSource, encode(with(with(bound("resize"), "width", "640"), "height", "8192"))));
  EXPECT_TRUE(host.AcceptMessage(kSource, encode(with(bound("cancel"), "call_id", str(callID(3))))));
  EXPECT_FALSE(host.AcceptMessage(kSource, request(1)));

  ASSERT_TRUE(host.AcceptMessage(kSource, encode(bound("hello-ack"))));
  EXPECT_TRUE(s.HandshakeComplete);
  auto req = host.AcceptMessage(kSource, request(1));
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(s.inflight, std::set<std::string>{callID(1)});
  EXPECT_TRUE(host.AcceptMessage(kSource, encode(with(bound("theme"), "theme", str("system")))));
  EXPECT_TRUE(host.AcceptMessage(
      kSource, encode(with(with(with(bound("progress"), "call_id", str(callID(1))), "phase", str("read")),
                           "percent", "40"))));

  // An asset carries no nonce and is still bound by its other members.
  Members asset = with(with(with(bound("asset"), "nonce", std::nullopt), "path", str("browser/index.js")), "bytes",
                       "0");
  EXPECT_TRUE(host.AcceptMessage(kSource, encode(with(asset, "buffers", "1"))));
  auto stale = host.AcceptMessage(kSource, encode(with(with(asset, "buffers", "1"), "plugin_id", str("acme.x"))));
  ASSERT_FALSE(stale);
  expectIssue(stale.error(), "plugin.bridge_bad_session", "plugin id mismatch");
}

TEST(AcceptMessage, AtMostSixteenCallsInFlight) {
  BrowserBridgeHost host = handshaken();
  const BrowserBridgeSession& s = host.Sessions.at(kSource);
  for (int call = 1; call <= 15; ++call) ASSERT_TRUE(host.AcceptMessage(kSource, request(call))) << call;
  // A call id already in flight is accepted again and keeps its one slot.
  ASSERT_TRUE(host.AcceptMessage(kSource, request(15)));
  EXPECT_EQ(s.inflight.size(), 15u);
  ASSERT_TRUE(host.AcceptMessage(kSource, request(16)));

  auto seventeenth = host.AcceptMessage(kSource, request(17));
  ASSERT_FALSE(seventeenth);
  expectIssue(seventeenth.error(), "plugin.bridge_limit_exceeded", "more than 16 in-flight calls");
  EXPECT_EQ(s.inflight.size(), 16u);

  ASSERT_TRUE(host.CompleteCall(kSource, callID(4)));
  ASSERT_TRUE(host.AcceptMessage(kSource, request(17)));
  EXPECT_FALSE(s.inflight.contains(callID(4)));
  EXPECT_TRUE(s.inflight.contains(callID(17)));
  // Answering a call that is no longer in flight is harmless.
  EXPECT_TRUE(host.CompleteCall(kSource, callID(4)));
  EXPECT_EQ(s.inflight.size(), 16u);
}

TEST(BrowserBridgeHost, HandlesBelongToAnOpenSession) {
  BrowserBridgeHost host = handshaken();
  ASSERT_TRUE(host.IssueHandle(kSource, "h-1"));
  EXPECT_TRUE(host.UseHandle(kSource, "h-1"));
  auto unknown = host.UseHandle(kSource, "h-2");
  ASSERT_FALSE(unknown);
  expectIssue(unknown.error(), "plugin.bridge_bad_session", "handle revoked or unknown");
  for (auto st : {host.IssueHandle(99, "h-1"), host.UseHandle(99, "h-1"), host.CompleteCall(99, callID(1))}) {
    ASSERT_FALSE(st);
    expectIssue(st.error(), "plugin.bridge_bad_session", "session closed");
  }
}

TEST(BrowserBridgeHost, DestroyIframeClosesTheSessionForGood) {
  BrowserBridgeHost host = handshaken();
  ASSERT_TRUE(host.AcceptMessage(kSource, request(1)));
  ASSERT_TRUE(host.IssueHandle(kSource, "h-1"));
  host.DestroyIframe(kSource);
  host.DestroyIframe(99);

  const BrowserBridgeSession& s = host.Sessions.at(kSource);
  EXPECT_TRUE(s.SessionID.empty());
  EXPECT_TRUE(s.Nonce.empty());
  EXPECT_TRUE(s.handles.empty());
  EXPECT_TRUE(s.inflight.empty());
  EXPECT_FALSE(s.Active);
  EXPECT_TRUE(s.Cleared);
  EXPECT_FALSE(s.HandshakeComplete);
  EXPECT_EQ(s.PluginID, kPlugin);

  // Even a correct hello-ack, and even bytes that are no message at all.
  for (const std::string& raw : {encode(bound("hello-ack")), request(2), std::string("not json")}) {
    auto got = host.AcceptMessage(kSource, raw);
    ASSERT_FALSE(got) << raw;
    expectIssue(got.error(), "plugin.bridge_bad_session", "session closed");
  }
  for (auto st : {host.IssueHandle(kSource, "h-2"), host.UseHandle(kSource, "h-1")}) {
    ASSERT_FALSE(st);
    expectIssue(st.error(), "plugin.bridge_bad_session", "session closed");
  }
}

TEST(BrowserBridgeHost, OnDisableClearsOnlyThatPluginsSessions) {
  BrowserBridgeHost host = handshaken();
  BrowserBridgeSession other = host.Sessions.at(kSource);
  other.SourceID = 8;
  other.PluginID = "acme.other";
  host.Sessions.emplace(8, other);
  BrowserBridgeSession second = host.Sessions.at(kSource);
  second.SourceID = 9;
  host.Sessions.emplace(9, second);

  host.OnDisable(kPlugin);
  EXPECT_TRUE(host.Sessions.at(kSource).Cleared);
  EXPECT_TRUE(host.Sessions.at(9).Cleared);
  EXPECT_FALSE(host.Sessions.at(8).Cleared);
  EXPECT_EQ(host.Sessions.at(8), other);
}

TEST(NewBrowserBridgeSession, FreshTokensAndAnOpenSession) {
  auto a = NewBrowserBridgeSession(3, kPlugin, kDigest, kContribution, {"files.read"});
  auto b = NewBrowserBridgeSession(4, kPlugin, kDigest, kContribution, {"files.read"});
  ASSERT_TRUE(a && b);
  for (const std::string& token : {a->SessionID, a->Nonce}) {
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
  EXPECT_NE(a->Nonce, a->SessionID);
  EXPECT_NE(a->Nonce, b->Nonce);
  EXPECT_EQ(a->SourceID, 3);
  EXPECT_EQ(a->BridgeMajor, 1);
  EXPECT_TRUE(a->Active);
  EXPECT_FALSE(a->Cleared || a->HandshakeComplete);

  // The messages of its iframe are bound to it.
  BrowserBridgeHost host;
  host.Sessions.emplace(3, *a);
  Members ack = with(with(bound("hello-ack"), "nonce", str(a->Nonce)), "session_id", str(a->SessionID));
  EXPECT_TRUE(host.AcceptMessage(3, encode(ack)));
  EXPECT_TRUE(host.Sessions.at(3).HandshakeComplete);
}

}  // namespace
}  // namespace zar::plugincontract::bridge
