// WebDAV remotes through the included WebDAV Sync Plugin: the real package the build
// makes, provisioned into a real project from a set beside an executable path of the
// test's, run in `zar plugin-worker` children, against apache2 with mod_dav on
// 127.0.0.1 with its Basic and Digest locations. Opening the adapter (the plugin's
// state in the registry, the credentials, the release digest it keeps), then push and
// pull end to end, conflicts, the bucket "/" and a refused sign-in.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../remotes/apachepeer.h"
#include "../support/shell.h"
#include "app/core/core.h"
#include "app/core/plugin_seams.h"
#include "app/errors.h"
#include "app/plugins/included.h"
#include "app/plugins/project_plugins.h"
#include "app/sync/project_sync.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/pathutil.h"
#include "plugins/host/registry.h"
#include "plugins/trust/trust_store.h"
#include "project_fixture.h"
#include "remotes/webdav/webdav.h"

namespace zar::app {
namespace {

using remotes::davtest::ApachePeer;
using testing::Bg;
using testing::ProjectTest;

constexpr std::string_view kUnavailable = "WebDAV Sync Plugin is unavailable; enable the included WebDAV Sync Plugin";

std::string read(const std::string& path) { return zar::testing::ReadFile(path); }

// The error's text; "" for a success.
template <class R>
std::string errText(const R& r) {
  return r ? std::string() : r.error().Message();
}

class WebDAVSync : public ProjectTest {
 protected:
  static void SetUpTestSuite() {
    setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
    beside_ = std::make_unique<zar::testing::TempDir>("zar-webdav-set-");
    std::filesystem::copy(ZAR_INCLUDED_SET_DIR "/plugins", beside_->Path("plugins"));
    zar::testing::WriteFile(beside_->Path("zar"), "");
    if (remotes::davtest::apacheAvailable()) {
      apache_ = std::make_unique<ApachePeer>();
      if (auto st = apache_->Start(); !st) {
        start_error_ = st.error().Message();
        apache_.reset();
      }
    }
  }
  static void TearDownTestSuite() {
    apache_.reset();
    beside_.reset();
  }

  // The project's trust store holds the build's signing key.
  void TrustBuildKey() {
    const std::string der = read(ZAR_INCLUDED_SET_DIR "/test-key.pub.der");
    ASSERT_EQ(der.size(), 44u);
    plugins::TrustStoreFile store;
    plugins::TrustKey key;
    key.KeyID = "zar-tests";
    key.Algorithm = "Ed25519";
    key.PublicKey = base::Base64Encode(der.substr(12));
    key.DisplayName = "The tests' build";
    key.AllowedPluginIDs = {"zar.*"};
    key.CreatedAt = "2026-12-17T09:00:00Z";
    key.CreatedBy = "operator";
    store.Keys.push_back(key);
    ASSERT_TRUE(plugins::saveTrustStore(root_, store).has_value());
  }
  // The engine with the included set provisioned, as an open beside the set does it.
  Engine& OpenWithSet() {
    Engine& e = Open();
    IncludedPlugins(e.Plugins(), root_, [this](std::string_view line) { lines_ += std::string(line) + "\n"; })
        .loadIncludedPluginsFor(beside_->Path("zar"));
    return e;
  }
  std::string Digest() {
    auto r = engine_->Plugins().PluginGet(remotes::kWebDAVPluginID);
    return r ? r->ContentDigest : std::string();
  }

  remotes::Remote AddRemote(const std::string& endpoint, const std::string& bucket,
                            const std::string& password = remotes::davtest::kPass) {
    RemoteInput in;
    in.Name = "dav" + std::to_string(++remotes_);
    in.Provider = "webdav";
    in.Endpoint = endpoint;
    in.Bucket = bucket;
    in.Username = remotes::davtest::kUser;
    in.Password = password;
    auto r = engine_->Sync().AddRemote(in);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : remotes::Remote{};
  }
  Result<std::shared_ptr<remotes::Blob>> OpenBlob(const remotes::Remote& r, std::string password) {
    config::SyncCredential cred;
    cred.Username = remotes::davtest::kUser;
    cred.Password = std::move(password);
    return engine_->Sync().openSyncBlob(root_, true, r, cred);
  }
  std::string Binding(const remotes::Remote& r, const std::string& path) {
    auto b = engine_->Sync().AddBinding(r.ID, path, "");
    EXPECT_TRUE(b) << b.error().Message();
    return b ? b->ID : std::string();
  }
  void Write(const std::string& rel, std::string_view data) { WriteFile(base::Join(root_, rel), data); }
  // Someone else's upload of data to the server's path, with curl.
  bool CurlPut(const std::string& path, std::string_view data) {
    const std::string file = base::Join(tmp_, "theirs-" + std::to_string(++uploads_));
    WriteFile(file, data);
    const std::string curl = "curl -s -f --basic -u '" + std::string(remotes::davtest::kUser) + ":" +
                             remotes::davtest::kPass + "' -T " + file + " " + apache_->URL(path) + " && echo ok";
    return zar::testing::ShellOutput(curl).find("ok") != std::string::npos;
  }

  static std::unique_ptr<zar::testing::TempDir> beside_;
  static std::unique_ptr<ApachePeer> apache_;
  static std::string start_error_;
  std::string lines_;
  int remotes_ = 0;
  int uploads_ = 0;
};

std::unique_ptr<zar::testing::TempDir> WebDAVSync::beside_;
std::unique_ptr<ApachePeer> WebDAVSync::apache_;
std::string WebDAVSync::start_error_;

#define NEED_APACHE()                                                                  \
  if (!apache_) GTEST_SKIP() << "apache2 with mod_dav is not available " << start_error_

TEST_F(WebDAVSync, OpeningFollowsThePluginsStateAndKeepsItsDigest) {
  // Signed by no key the project trusts, and enabled by the open all the same: the
  // adapter names the active release.
  OpenWithSet();
  EXPECT_EQ(lines_.find("needs review"), std::string::npos) << lines_;
  const remotes::Remote r = AddRemote("http://127.0.0.1:9/dav/", "sync");
  const std::string digest = Digest();
  ASSERT_FALSE(digest.empty());
  EXPECT_EQ(errText(OpenBlob(r, "  ")), "sync credentials missing");
  auto blob = OpenBlob(r, "pw");
  ASSERT_TRUE(blob) << blob.error().Message();
  auto* dav = dynamic_cast<remotes::webDAVPluginBlob*>(blob->get());
  ASSERT_NE(dav, nullptr);
  EXPECT_EQ(dav->Digest(), digest);

  // Disabled or quarantined: unavailable again; the open adapter keeps its release.
  ASSERT_TRUE(engine_->Plugins().PluginDisable(remotes::kWebDAVPluginID, digest, "operator"));
  EXPECT_EQ(errText(OpenBlob(r, "pw")), kUnavailable);
  EXPECT_EQ(dav->Digest(), digest);
  ASSERT_TRUE(engine_->Plugins().PluginEnable(remotes::kWebDAVPluginID, digest, "operator", true));
  ASSERT_TRUE(OpenBlob(r, "pw"));
  ASSERT_TRUE(engine_->Plugins().PluginQuarantineRelease(remotes::kWebDAVPluginID, digest, "test", "operator"));
  EXPECT_EQ(errText(OpenBlob(r, "pw")), kUnavailable);
}

// The real plugin's answers, asked through the engine's seam as the adapter asks them.
TEST_F(WebDAVSync, ThePluginPlansAndReadsBatches) {
  TrustBuildKey();
  OpenWithSet();
  const std::string digest = Digest();
  ASSERT_FALSE(digest.empty()) << lines_;
  const PluginSeams& seams = engine_->core().plugins();
  auto ask = [&](std::string_view op, const std::string& input) {
    auto got = seams.invokePlugin(Bg(), remotes::kWebDAVPluginID, digest, op, input);
    EXPECT_TRUE(got) << got.error().Message();
    auto doc = json::Parse(got ? *got : "{}");
    EXPECT_TRUE(doc) << *got;
    const json::Value* out = doc ? doc->Get("output") : nullptr;
    return out ? *out : json::Value();
  };
  // A put below the root: MKCOL of the folders between them, then the conditional PUT.
  json::Value put = ask(remotes::kWebDAVPlanOperation,
                        R"({"ifMatch":"a\"b","ifNoneMatch":"","key":"x/y/f.txt","operation":"put","root":"/r/"})");
  auto plan = remotes::decodeWebDAVPlan(put);
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->Steps.size(), 3u);
  EXPECT_EQ(plan->Steps[0].Path, "r/x");
  EXPECT_EQ(plan->Steps[1].Path, "r/x/y");
  ASSERT_NE(plan->Steps[2].Header("If-Match"), nullptr);
  EXPECT_EQ(*plan->Steps[2].Header("If-Match"), R"("a\"b")");
  EXPECT_TRUE(remotes::validatePlan("put", "r", "r/x/y/f.txt", {"a\"b", ""}, *plan));
  for (const char* op : {"ping", "ensure", "get", "list"}) {
    SCOPED_TRACE(op);
    auto p = remotes::decodeWebDAVPlan(ask(remotes::kWebDAVPlanOperation,
                                           std::string(R"({"ifMatch":"","ifNoneMatch":"","key":")") +
                                               (std::string_view(op) == "get" ? "k" : "") +
                                               R"(","operation":")" + op + R"(","root":"a/b"})"));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(remotes::validatePlan(op, "a/b", std::string_view(op) == "get" ? "a/b/k" : "a/b", {}, *p));
  }
  // DAV: under any prefix; a response in another namespace is no entry.
  const std::string batch =
      R"(<m:multistatus xmlns:m="DAV:"><m:response><m:href>/d/a%20b</m:href><m:propstat><m:prop>)"
      R"(<m:getcontentlength>12</m:getcontentlength><m:getetag>&quot;t&quot;</m:getetag></m:prop></m:propstat>)"
      R"(</m:response><response xmlns="urn:other"><href>/d/no</href></response>)"
      R"(<response xmlns="DAV:"><href>/d/sub/</href><propstat><prop><resourcetype><collection/></resourcetype>)"
      R"(</prop></propstat></response></m:multistatus>)";
  auto entries = remotes::decodeWebDAVEntries(ask(remotes::kWebDAVParseListOperation,
                                                  json::Encode(json::Value::MakeObject({{"xml", batch}})).value()));
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Href, "/d/a%20b");
  EXPECT_EQ((*entries)[0].Size, 12);
  EXPECT_EQ((*entries)[0].ETag, "\"t\"");
  EXPECT_FALSE((*entries)[0].Collection);
  EXPECT_EQ((*entries)[1].Href, "/d/sub/");
  EXPECT_TRUE((*entries)[1].Collection);
}

TEST_F(WebDAVSync, PushAndPullThroughBasicAndDigest) {
  NEED_APACHE();
  TrustBuildKey();
  OpenWithSet();
  ASSERT_FALSE(Digest().empty()) << lines_;
  for (const std::string location : {"basic", "digest"}) {
    SCOPED_TRACE(location);
    const remotes::Remote r = AddRemote(apache_->URL("/" + location + "/"), "team/" + location);
    const std::string docs = "docs-" + location;
    Write(docs + "/top.txt", "top");
    Write(docs + "/a/one.txt", "one");
    Write(docs + "/a/b/two.bin", std::string("\x00\x01two", 5));
    Write(docs + "/a/b/c d/three é.txt", std::string(300000, 'x'));
    const std::string push_id = Binding(r, docs);
    remotes::PushOutcome pushed = engine_->Sync().SyncPush(Bg(), push_id);
    ASSERT_TRUE(pushed.status) << pushed.status.error().Message();
    EXPECT_EQ(pushed.result.Uploaded, 4);
    EXPECT_EQ(read(apache_->Data(location + "/team/" + location + "/a/b/two.bin")), std::string("\x00\x01two", 5));

    remotes::PushOutcome again = engine_->Sync().SyncPush(Bg(), push_id);
    ASSERT_TRUE(again.status) << again.status.error().Message();
    EXPECT_EQ(again.result.Uploaded, 0);
    EXPECT_EQ(again.result.Skipped, 4);

    const std::string copy = "copy-" + location;
    ASSERT_TRUE(base::MkdirAll(base::Join(root_, copy)).has_value());
    remotes::PullOutcome pulled = engine_->Sync().SyncPull(Bg(), Binding(r, copy));
    ASSERT_TRUE(pulled.status) << pulled.status.error().Message();
    EXPECT_EQ(pulled.result.Downloaded, 4);
    for (const std::string f : {"top.txt", "a/one.txt", "a/b/two.bin", "a/b/c d/three é.txt"}) {
      EXPECT_EQ(read(base::Join(root_, copy + "/" + f)), read(base::Join(root_, docs + "/" + f))) << f;
    }
    auto ping = engine_->Sync().SyncPing(Bg(), r.ID);
    EXPECT_TRUE(ping) << ping.error().Message();
  }
}

TEST_F(WebDAVSync, BucketSlashIsTheBaseURL) {
  NEED_APACHE();
  TrustBuildKey();
  OpenWithSet();
  const remotes::Remote r = AddRemote(apache_->URL("/basic/rootless/"), "/");
  ASSERT_TRUE(base::MkdirAll(apache_->Data("basic/rootless")).has_value());
  ::chmod(apache_->Data("basic/rootless").c_str(), 0777);
  Write("flat/x/y.txt", "y");
  remotes::PushOutcome pushed = engine_->Sync().SyncPush(Bg(), Binding(r, "flat"));
  ASSERT_TRUE(pushed.status) << pushed.status.error().Message();
  EXPECT_EQ(read(apache_->Data("basic/rootless/x/y.txt")), "y");
  auto blob = OpenBlob(r, remotes::davtest::kPass);
  ASSERT_TRUE(blob);
  auto listed = (*blob)->List(Bg(), "", "");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Key, "x/y.txt");
}

// A key push has never written carries the no-clobber condition.
TEST_F(WebDAVSync, AFileOnTheServerIsNotClobbered) {
  NEED_APACHE();
  TrustBuildKey();
  OpenWithSet();
  const remotes::Remote r = AddRemote(apache_->URL("/basic/"), "conflict");
  Write("c/f.txt", "mine");
  Write("c/g.txt", "g");
  const std::string id = Binding(r, "c");
  ASSERT_TRUE(base::MkdirAll(apache_->Data("basic/conflict")).has_value());
  ::chmod(apache_->Data("basic/conflict").c_str(), 0777);
  // Someone else's upload before the first push.
  ASSERT_TRUE(CurlPut("/basic/conflict/f.txt", "theirs"));
  remotes::PushOutcome pushed = engine_->Sync().SyncPush(Bg(), id);
  EXPECT_EQ(errText(pushed.status), "sync conflict: c/f.txt");
  EXPECT_EQ(read(apache_->Data("basic/conflict/f.txt")), "theirs");
}

// mod_dav_fs answers a PUT without an entity tag; push still records the stored
// object's tag, so its next put of a key states the version it wrote.
TEST_F(WebDAVSync, AChangeOnTheServerBetweenPushesIsAConflict) {
  NEED_APACHE();
  TrustBuildKey();
  OpenWithSet();
  const remotes::Remote r = AddRemote(apache_->URL("/basic/"), "stale");
  Write("s/f.txt", "one");
  Write("s/g.txt", "g");
  const std::string id = Binding(r, "s");
  remotes::PushOutcome first = engine_->Sync().SyncPush(Bg(), id);
  ASSERT_TRUE(first.status) << first.status.error().Message();
  ASSERT_EQ(first.result.Objects.size(), 2u);
  for (const remotes::Object& o : first.result.Objects) EXPECT_FALSE(o.ETag.empty()) << o.Path;

  // Unchanged on the server: the version condition holds. The server calls the tag of a
  // file written within the last second weak, which no version condition matches, so
  // the put waits for that second to pass.
  const std::string served_g = apache_->Data("basic/stale/g.txt");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(served_g) <
             std::chrono::milliseconds(1500) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Write("s/g.txt", "g two");
  remotes::PushOutcome second = engine_->Sync().SyncPush(Bg(), id);
  ASSERT_TRUE(second.status) << second.status.error().Message();
  EXPECT_EQ(second.result.Uploaded, 1);
  EXPECT_EQ(read(served_g), "g two");

  // Changed on the server, then here: the stale version is refused and theirs stays.
  ASSERT_TRUE(CurlPut("/basic/stale/f.txt", "theirs"));
  Write("s/f.txt", "mine");
  remotes::PushOutcome third = engine_->Sync().SyncPush(Bg(), id);
  EXPECT_EQ(errText(third.status), "sync conflict: s/f.txt");
  EXPECT_EQ(read(apache_->Data("basic/stale/f.txt")), "theirs");
}

TEST_F(WebDAVSync, AWrongPasswordWritesNothing) {
  NEED_APACHE();
  TrustBuildKey();
  OpenWithSet();
  for (const std::string location : {"basic", "digest"}) {
    SCOPED_TRACE(location);
    const remotes::Remote r = AddRemote(apache_->URL("/" + location + "/"), "refused", "not the password");
    Write("w/f.txt", "f");
    remotes::PushOutcome pushed = engine_->Sync().SyncPush(Bg(), Binding(r, "w"));
    EXPECT_EQ(errText(pushed.status), "webdav mkcol /" + location + "/refused/: 401 Unauthorized");
    EXPECT_FALSE(std::filesystem::exists(apache_->Data(location + "/refused")));
  }
}

}  // namespace
}  // namespace zar::app
