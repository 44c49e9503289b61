// The browser bridge over a real stored release: sessions and the handshake, the file
// handles and their limits, package members, thumbnails and the host opener's vetting
// under the bridge grant, disabling a plugin, the in-flight limit, and guest calls run
// by the echo guest in a real `zar plugin-worker` child.
#include "plugins/contrib/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ids.h"
#include "contrib_fixture.h"
#include "host_fixtures.h"
#include "plugincontract/bridge/iframe.h"
#include "plugins/host/services.h"
#include "../support/context.h"

namespace zar::plugins::contrib {
// Apart from the suites the unity build compiles beside this one.
namespace bridgetest {
namespace {

using contribtest::ContribProject;
using contribtest::ListScope;
using zar::testing::Bg;

// Thumbnails by path; with hold set, each read waits until release (or 60 s) and counts
// how many are inside.
struct Thumbnails : ThumbnailReader {
  std::map<std::string, std::string> bytes;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int inside = 0;
  Result<std::string> Thumbnail(const base::Context&, std::string_view path) override {
    std::unique_lock lock(mu);
    inside++;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return !hold; });
    inside--;
    auto it = bytes.find(std::string(path));
    if (it == bytes.end()) return Fail("no thumbnail");
    return it->second;
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

const std::string kManifest = R"(
[browser]
entry = "browser/main.js"

[[requests]]
capability = "browser.bridge"

[[contributions.viewers]]
id = "view"
accept = { extensions = [".txt"] }

[[contributions.panels]]
id = "side"
bridge_operations = ["file.open", "file.read", "thumb.read"]
)";

struct Bridge : ContribProject {
  std::shared_ptr<Thumbnails> thumbs = std::make_shared<Thumbnails>();
  std::string digest;
  std::string other_digest;

  Bridge() {
    ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
    digest = Add("demo.br", kManifest, {{"browser.bridge", {}}},
                 {{"browser/main.js", "main"}, {"browser/x/y.js", "y"}, {"other/z", "z"}},
                 runtimetest::Guest("echo"));
    other_digest = Add("demo.other", kManifest, {{"browser.bridge", {}}});
    project.dir.Write("docs/a.txt", std::string(300000, 'a'));
    project.dir.Write("docs/b.md", "# b");
    Open();
    host->SetThumbnailReader(thumbs);
  }
  ~Bridge() {
    thumbs->Release();
    ::unsetenv("ZAR_WORKER_EXE");
  }

  struct Session {
    std::string id, nonce, plugin, digest, contribution;
  };
  // A session whose handshake is done.
  Session Start(const std::string& contribution, const std::string& file, const std::string& plugin = "demo.br") {
    std::string d = plugin == "demo.br" ? digest : other_digest;
    auto opened = BridgeCreateSession(*host, plugin, d, contribution, file, defaultOps());
    EXPECT_TRUE(opened);
    Session s{opened->SessionID, opened->Nonce, plugin, d, contribution};
    auto ack = Send(s, Message(s, "hello-ack", ""));
    EXPECT_TRUE(ack) << ack.error().Message();
    return s;
  }
  static std::vector<std::string> defaultOps() {
    return {"file.open", "file.read", "file.close", "asset.list", "asset.read", "guest.invoke", "thumb.read",
            "host.open-file", "no.such"};
  }
  static std::string Message(const Session& s, const std::string& type, const std::string& extra) {
    return R"({"schema":"zar.browser-bridge/v1","type":")" + type + R"(","bridge_major":1,"plugin_id":")" +
           s.plugin + R"(","content_digest":")" + s.digest + R"(","contribution_id":")" + s.contribution +
           R"(","nonce":")" + s.nonce + R"(","session_id":")" + s.id + "\"" + extra + "}";
  }
  int calls = 0;
  std::string NextCallID() {
    static const char digits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string id(26, '0');
    for (int i = 25, n = ++calls; n > 0; --i, n /= 32) id[i] = digits[n % 32];
    return id;
  }
  std::string Request(const Session& s, const std::string& op, const std::string& payload) {
    return Message(s, "request", R"(,"call_id":")" + NextCallID() + R"(","operation":")" + op +
                                     R"(","payload":)" + payload);
  }
  Result<json::Value> Send(const Session& s, const std::string& raw) {
    return BridgeHandleMessage(*host, Bg(), s.id, raw);
  }
  // The reply to one request: its output, or "code: detail" of its problem.
  json::Value Call(const Session& s, const std::string& op, const std::string& payload = "{}") {
    auto reply = Send(s, Request(s, op, payload));
    EXPECT_TRUE(reply) << reply.error().Message();
    if (!reply) return json::Value(reply.error().Message());
    const json::Value* type = reply->Get("type");
    if (type && type->AsString() == "problem") {
      return json::Value(reply->Get("code")->AsString() + ": " + reply->Get("detail")->AsString());
    }
    return *reply->Get("output");
  }
};

std::string Text(const json::Value& v) { return v.IsString() ? v.AsString() : "(not a problem)"; }
int64_t Int(const json::Value& v, std::string_view key) {
  const json::Value* m = v.IsObject() ? v.Get(key) : nullptr;
  return m && m->AsInt64() ? *m->AsInt64() : -1;
}

template <class R>
void ExpectBridgeIssue(const R& r, std::string_view code, std::string_view detail) {
  ASSERT_FALSE(r.has_value());
  const auto* problem = r.error().template As<plugincontract::bridge::BrowserBridgeIssue>();
  ASSERT_NE(problem, nullptr) << r.error().Message();
  EXPECT_EQ(problem->Code, code);
  EXPECT_EQ(problem->Detail, detail);
}

TEST(PluginBridge, SessionsHandshakeAndBootstrap) {
  Bridge b;
  auto info = BridgeBootstrapInfo(*b.host);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Label, "zar-browser-plugin-bootstrap/v1");
  EXPECT_EQ(info->SHA256.size(), 64u);
  EXPECT_EQ(info->CSP, *plugincontract::bridge::FrozenIframeCSP(info->SHA256));

  ExpectBridgeIssue(BridgeHandleMessage(*b.host, Bg(), "never", "{}"), "plugin.bridge_bad_session",
                    "unknown bridge session");
  auto opened = BridgeCreateSession(*b.host, "demo.br", b.digest, "side", "", Bridge::defaultOps());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->SessionID.size(), 32u);
  EXPECT_EQ(opened->Nonce.size(), 32u);
  Bridge::Session s{opened->SessionID, opened->Nonce, "demo.br", b.digest, "side"};
  // A request before the handshake is refused by the session itself.
  ASSERT_FALSE(b.Send(s, b.Request(s, "file.close", "{}")));
  auto hello = b.Send(s, Bridge::Message(s, "hello-ack", ""));
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ(hello->Get("type")->AsString(), "hello-ack");
  // The reply carries the request's nonce and call id; an unknown allowed operation is a problem.
  std::string raw = b.Request(s, "no.such", "{}");
  auto reply = b.Send(s, raw);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Get("type")->AsString(), "problem");
  EXPECT_EQ(reply->Get("code")->AsString(), "plugin.bridge_unknown_operation");
  EXPECT_EQ(reply->Get("detail")->AsString(), "no.such");
  EXPECT_EQ(reply->Get("nonce")->AsString(), s.nonce);
  EXPECT_EQ(reply->Get("call_id")->AsString().size(), 26u);
  BridgeDestroySession(*b.host, s.id);
  BridgeDestroySession(*b.host, s.id);
  ExpectBridgeIssue(b.Send(s, b.Request(s, "file.close", "{}")), "plugin.bridge_bad_session",
                    "unknown bridge session");
}

TEST(PluginBridge, FileHandlesReadWindowsOfTheirSessionOnly) {
  Bridge b;
  auto s = b.Start("view", "@home/docs/a.txt");
  json::Value opened = b.Call(s, "file.open");
  ASSERT_TRUE(opened.IsObject()) << Text(opened);
  EXPECT_EQ(Int(opened, "size"), 300000);
  EXPECT_EQ(Int(opened, "offset"), 0);
  EXPECT_EQ(Int(opened, "length"), 262144);
  std::string handle = opened.Get("handle")->AsString();
  EXPECT_EQ(handle.size(), 16u);

  json::Value read = b.Call(s, "file.read", R"({"handle":")" + handle + R"(","offset":"10"})");
  EXPECT_EQ(Int(read, "offset"), 10);
  EXPECT_EQ(Int(read, "length"), 65536);
  EXPECT_EQ(Int(read, "size"), 300000);
  EXPECT_TRUE(read.Get("truncated")->AsBool());
  EXPECT_EQ(*base::Base64Decode(read.Get("data_b64")->AsString()), std::string(65536, 'a'));
  json::Value past = b.Call(s, "file.read", R"({"handle":")" + handle + R"(","offset":400000.7,"length":5})");
  EXPECT_EQ(Int(past, "offset"), 300000);
  EXPECT_EQ(past.Get("data_b64")->AsString(), "");
  EXPECT_FALSE(past.Get("truncated")->AsBool());

  // Another session can neither read nor close this handle.
  auto other = b.Start("view", "@home/docs/a.txt");
  EXPECT_EQ(Text(b.Call(other, "file.read", R"({"handle":")" + handle + "\"}")),
            "plugin.bridge_bad_session: handle revoked or unknown");
  EXPECT_TRUE(b.Call(other, "file.close", R"({"handle":")" + handle + "\"}").Get("closed")->AsBool());
  EXPECT_EQ(Int(b.Call(s, "file.read", R"({"handle":")" + handle + "\"}"), "length"), 65536);
  b.Call(s, "file.close", R"({"handle":")" + handle + "\"}");
  EXPECT_EQ(Text(b.Call(s, "file.read", R"({"handle":")" + handle + "\"}")), "plugin.bridge_bad_session: unknown handle");

  auto bare = b.Start("side", "");
  EXPECT_EQ(Text(b.Call(bare, "file.open")), "plugin.bridge_limit_exceeded: missing file path");
  // Another file than the session's own needs the read grant, within its extensions.
  EXPECT_EQ(Text(b.Call(s, "file.open", R"({"path":"@home/docs/b.md"})")),
            "plugin.bridge_unknown_operation: operation is not granted");
  b.Entry("demo.br").Grants->Grants.push_back(
      {"project.files.read-selected", ListScope("extensions", {".md"})});
  b.Bump();
  b.host->AdoptRegistryLocked(*loadRegistry(b.Root()));
  EXPECT_EQ(Int(b.Call(s, "file.open", R"({"path":"@home/docs/b.md"})"), "size"), 3);
  EXPECT_EQ(Text(b.Call(bare, "file.open", R"({"path":"@home/docs/a.txt"})")),
            "plugin.bridge_unknown_operation: operation is not granted");
  EXPECT_NE(Text(b.Call(s, "file.open", R"({"path":"@home/docs/none.md"})")).find("plugin.internal"),
            std::string::npos);
}

TEST(PluginBridge, PackageMembersOfTheActiveRelease) {
  Bridge b;
  auto s = b.Start("side", "");
  json::Value members = b.Call(s, "asset.list");
  ASSERT_TRUE(members.IsObject()) << Text(members);
  ASSERT_EQ(members.Get("members")->Size(), 2u);
  EXPECT_EQ((*members.Get("members"))[0].AsString(), "browser/main.js");
  EXPECT_EQ(b.Call(s, "asset.list", R"({"prefix":"other/"})").Get("members")->Size(), 1u);
  json::Value read = b.Call(s, "asset.read", R"({"path":"browser/x/y.js"})");
  EXPECT_EQ(*base::Base64Decode(read.Get("data_b64")->AsString()), "y");
  EXPECT_EQ(Text(b.Call(s, "asset.read")), "plugin.bridge_limit_exceeded: missing asset path");
  // A session of a release that is no longer active.
  auto opened = BridgeCreateSession(*b.host, "demo.br", hosttest::FakeDigest('9'), "side", "", Bridge::defaultOps());
  Bridge::Session old{opened->SessionID, opened->Nonce, "demo.br", hosttest::FakeDigest('9'), "side"};
  ASSERT_TRUE(b.Send(old, Bridge::Message(old, "hello-ack", "")));
  EXPECT_EQ(Text(b.Call(old, "asset.list")), "plugin.digest_stale: content digest is not active");
}

TEST(PluginBridge, ThumbnailsAndTheHostOpenerAreBoundedAndGranted) {
  Bridge b;
  b.thumbs->bytes["@home/docs/a.txt"] = std::string(524288, 'j');
  b.thumbs->bytes["@home/docs/b.md"] = std::string(524289, 'j');
  auto panel = b.Start("side", "");
  json::Value thumb = b.Call(panel, "thumb.read", R"({"path":"@home/docs/a.txt"})");
  ASSERT_TRUE(thumb.IsObject()) << Text(thumb);
  EXPECT_EQ(thumb.Get("mime")->AsString(), "image/jpeg");
  EXPECT_EQ(base::Base64Decode(thumb.Get("data_b64")->AsString())->size(), 524288u);
  std::string deep;
  for (int i = 0; i < 1020; i++) deep += "x/";
  deep += "xx";  // "@home/" and this are 2,048 bytes
  struct Case {
    std::string op, payload, want;
  } cases[] = {
      {"thumb.read", R"({"path":"@home/docs/b.md"})", "plugin.bridge_limit_exceeded: thumbnail exceeds bridge limit"},
      {"thumb.read", R"({"path":"@home/)" + deep + "\"}", "plugin.internal: "},  // 2,048 bytes pass the length rule
      {"thumb.read", R"({"path":"@home/)" + deep + "x\"}",
       "plugin.bridge_limit_exceeded: a project file path is required"},
      {"thumb.read", R"({"path":7})", "plugin.bridge_limit_exceeded: a project file path is required"},
      {"thumb.read", R"({"path":"@home/"})", "plugin.bridge_limit_exceeded: invalid project file path"},
      {"host.open-file", R"({"path":"@home/docs/a.txt"})",
       "plugin.bridge_unknown_operation: operation is not granted to this panel"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(b.Call(panel, c.op, c.payload)).substr(0, c.want.size()), c.want) << c.payload.substr(0, 40);
  }

  // A viewer's default operations hold both media operations.
  auto viewer = b.Start("view", "@home/docs/a.txt");
  EXPECT_TRUE(b.Call(viewer, "thumb.read", R"({"path":"@home/docs/a.txt"})").IsObject());
  EXPECT_EQ(b.Call(viewer, "host.open-file", R"({"path":"@home/docs/a.txt"})").Get("path")->AsString(),
            "@home/docs/a.txt");
  // An operations list in the bridge grant narrows them. The grants document keeps such
  // a list out, so only the host's copy can carry one, and each call's view reloads it.
  auto narrow = [&] {
    base::MutexLock lock(b.host->Mutex());
    RegistryFile copy = b.host->RegistryLocked();
    for (RegistryPlugin& e : copy.Plugins) {
      if (e.ID == "demo.br") e.Grants->Grants.back().Scope = ListScope("operations", {"thumb.read"});
    }
    b.host->AdoptRegistryLocked(std::move(copy));
  };
  narrow();
  EXPECT_TRUE(b.Call(viewer, "thumb.read", R"({"path":"@home/docs/a.txt"})").IsObject());
  narrow();
  EXPECT_EQ(Text(b.Call(viewer, "host.open-file", R"({"path":"@home/docs/a.txt"})")),
            "plugin.bridge_unknown_operation: operation is not granted");
  b.Entry("demo.br").Grants->Grants.clear();
  b.Bump();
  b.host->AdoptRegistryLocked(*loadRegistry(b.Root()));
  EXPECT_EQ(Text(b.Call(viewer, "thumb.read", R"({"path":"@home/docs/a.txt"})")),
            "plugin.bridge_unknown_operation: operation is not granted");
  b.host->SetThumbnailReader(nullptr);
  b.Entry("demo.br").Grants->Grants.push_back({"browser.bridge", {}});
  b.Bump();
  b.host->AdoptRegistryLocked(*loadRegistry(b.Root()));
  EXPECT_EQ(Text(b.Call(panel, "thumb.read", R"({"path":"@home/docs/a.txt"})")),
            "plugin.bridge_limit_exceeded: thumbnail service unavailable");
}

TEST(PluginBridge, DisablingAPluginEndsItsSessionsOnly) {
  Bridge b;
  auto mine = b.Start("view", "@home/docs/a.txt");
  auto theirs = b.Start("view", "@home/docs/a.txt", "demo.other");
  std::string my_handle = b.Call(mine, "file.open").Get("handle")->AsString();
  std::string their_handle = b.Call(theirs, "file.open").Get("handle")->AsString();
  b.host->stopRuntime("demo.br");
  ExpectBridgeIssue(b.Send(mine, b.Request(mine, "file.read", R"({"handle":")" + my_handle + "\"}")),
                    "plugin.bridge_bad_session", "unknown bridge session");
  EXPECT_EQ(Int(b.Call(theirs, "file.read", R"({"handle":")" + their_handle + "\"}"), "length"), 65536);
}

TEST(PluginBridge, AtMostSixteenRequestsOfASessionAreInFlight) {
  Bridge b;
  b.thumbs->bytes["@home/docs/a.txt"] = "jpeg";
  b.thumbs->hold = true;
  auto s = b.Start("view", "@home/docs/a.txt");
  std::vector<std::string> raws;
  for (int i = 0; i < 17; i++) raws.push_back(b.Request(s, "thumb.read", R"({"path":"@home/docs/a.txt"})"));
  std::vector<std::future<Result<json::Value>>> running;
  for (int i = 0; i < 16; i++) running.push_back(std::async(std::launch::async, [&, i] { return b.Send(s, raws[i]); }));
  ASSERT_TRUE(b.thumbs->WaitInside(16));
  ExpectBridgeIssue(b.Send(s, raws[16]), "plugin.bridge_limit_exceeded", "more than 16 in-flight calls");
  b.thumbs->Release();
  for (auto& f : running) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Get("type")->AsString(), "response");
  }
  // Failed calls leave the set too.
  for (int i = 0; i < 20; i++) b.Call(s, "file.read", R"({"handle":"nope"})");
  auto later = b.Send(s, raws[16]);
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(later->Get("type")->AsString(), "response");
}

TEST(PluginBridge, GuestCallsRunInTheReleasesWorker) {
  Bridge b;
  auto s = b.Start("view", "@home/docs/a.txt");
  json::Value out = b.Call(s, "guest.invoke", R"({"operation":"echo"})");
  ASSERT_TRUE(out.IsObject()) << Text(out);
  const json::Value& envelope = *out.Get("result");
  EXPECT_EQ(envelope.Get("schema")->AsString(), "zar.plugin.call/v1");
  EXPECT_EQ(*envelope.Get("input"), json::Value::MakeObject());
  json::Value with_input = b.Call(s, "guest.invoke", R"({"operation":"echo","input":{"n":[1,"two"]}})");
  EXPECT_EQ(*json::Encode(*with_input.Get("result")->Get("input")), R"({"n":[1,"two"]})");
  EXPECT_EQ(*b.Call(s, "guest.invoke", R"({"operation":"none"})").Get("result"), json::Value::MakeObject());
  EXPECT_EQ(Text(b.Call(s, "guest.invoke")), "plugin.bridge_limit_exceeded: missing guest operation");
}

}  // namespace
}  // namespace bridgetest
}  // namespace zar::plugins::contrib
