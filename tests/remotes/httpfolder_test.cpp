// The HTTP-folder transport: endpoints as stored, the requests it sends and how it
// reads the answers (against a scripted loopback server), the wire form checked with
// curl, and push and pull through the adapter against a served folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../support/scripted_http.h"
#include "../support/shell.h"
#include "dumbpeer.h"
#include "remotes/httpfolder/httpfolder.h"
#include "sync_fixture.h"

namespace zar::remotes::synctest {
namespace {

using dumbtest::DumbPeer;
using dumbtest::kKey;
using dumbtest::Settings;

std::shared_ptr<HTTPFolder> dial(const std::string& endpoint, std::string_view key = kKey) {
  auto a = DialHTTPFolder(key, Remote{.ID = "r1", .Provider = "http-folder", .Endpoint = endpoint});
  EXPECT_TRUE(a) << a.error().Message();
  return a.value_or(nullptr);
}

std::string infoBody(std::string_view protocol, int version, std::string_view hash) {
  return "{\"protocol\":\"" + std::string(protocol) + "\",\"version\":" + std::to_string(version) +
         ",\"read\":true,\"write\":false,\"maxPut\":5,\"hash\":\"" + std::string(hash) + "\",\"extra\":1}";
}

TEST(HTTPFolderEndpoint, IsStoredInCanonicalForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : {Case{" host.test/dav ", "https://host.test/dav"},
                        Case{"http://user:pw@host.test:8080/x/dumb.php?k=1#frag", "http://host.test:8080/x/dumb.php?k=1"},
                        Case{"HTTPS://Host.test", "https://Host.test"}}) {
    auto got = CanonicalHTTPFolderEndpoint(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
  for (const char* bad : {"", "  ", "ftp://host.test/dav", "https://", "https:///path", "http://h:port"}) {
    auto got = CanonicalHTTPFolderEndpoint(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "invalid remote endpoint") << bad;
  }
  auto blank = DialHTTPFolder("  ", Remote{.Endpoint = "host.test"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "sync credentials missing");
  auto bad = DialHTTPFolder("k", Remote{.Endpoint = "ftp://host.test"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid remote endpoint");
}

TEST(HTTPFolderRequests, SendOnlyTheProtocolsQueryAndHeaders) {
  testing::ScriptedHTTP server;
  server.Answer("/dav", {.Body = infoBody("daz-odev-ezaz", 1, " SHA256 ")});
  auto a = dial(server.URL("/dav?secret=1&op=manifest"), "  " + std::string(kKey) + " ");
  auto info = a->Info({});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Hash, " SHA256 ") << "returned as sent";
  EXPECT_FALSE(info->Write);
  EXPECT_EQ(info->MaxPut, 5);
  EXPECT_EQ(a->requestURL("file", {{"path", "a b/c#d.txt"}}),
            server.URL("/dav?op=file&path=a%20b%2Fc%23d.txt"));
  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].RawQuery, "op=info");
  EXPECT_EQ(seen[0].Headers.Get("X-Zar-Sync-Key"), kKey) << "the key as trimmed";
  EXPECT_FALSE(seen[0].Headers.Has("X-Zar-Sync-Hash"));
  EXPECT_TRUE(a->EnsureBucket({}, "any"));
  EXPECT_EQ(server.Seen().size(), 1u) << "EnsureBucket sends nothing";
}

TEST(HTTPFolderRequests, PutSendsItsBodyWithoutAskingFirst) {
  testing::ScriptedHTTP server;
  server.Answer("/dav", {.Status = 201});
  auto a = dial(server.URL("/dav"));
  BytesReader r("hello");
  ASSERT_TRUE(a->Put({}, "", "a.txt", r, 5, {}));
  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].Headers.Has("Expect")) << seen[0].Headers.Get("Expect");
  EXPECT_EQ(seen[0].Headers.Get("X-Zar-Sync-Hash"), "sha256:" + base::Sha256Hex("hello"));
}

TEST(HTTPFolderRequests, InfoIsCheckedForTheProtocol) {
  testing::ScriptedHTTP server;
  server.Answer("/caps", {.Body = infoBody("DAZ-ODEV-EZAZ", 1, "sha256")});
  server.Answer("/v2", {.Body = infoBody("daz-odev-ezaz", 2, "sha256")});
  server.Answer("/md5", {.Body = infoBody("daz-odev-ezaz", 1, "md5")});
  server.Answer("/notjson", {.Body = "<html>"});
  for (const char* path : {"/caps", "/v2", "/md5"}) {
    auto info = dial(server.URL(path))->Info({});
    ASSERT_FALSE(info) << path;
    EXPECT_EQ(info.error().Message(), "unsupported sync protocol") << path;
    EXPECT_EQ(dial(server.URL(path))->Ping({}).error().Message(), "unsupported sync protocol");
  }
  EXPECT_FALSE(dial(server.URL("/notjson"))->Info({}));
}

TEST(HTTPFolderRequests, ManifestKeepsThePrefixOnTheClientSide) {
  testing::ScriptedHTTP server;
  server.Answer("/m", {.Body = "{\"protocol\":\"daz-odev-ezaz\",\"version\":1,\"revision\":\"sha256:r\",\"files\":["
                               "{\"path\":\"docs\",\"size\":1,\"hash\":\"sha256:1\"},"
                               "{\"path\":\"docs/a.txt\",\"size\":2,\"hash\":\"sha256:2\"},"
                               "{\"path\":\"docs2/a.txt\",\"size\":3,\"hash\":\"sha256:3\"}]}"});
  server.Answer("/empty", {.Body = "{\"protocol\":\"daz-odev-ezaz\",\"version\":1,\"revision\":\"r\",\"files\":[]}"});
  server.Answer("/v2", {.Body = "{\"protocol\":\"daz-odev-ezaz\",\"version\":2,\"files\":null}"});
  auto a = dial(server.URL("/m"));
  for (const char* prefix : {"docs", "/docs/", "\\docs"}) {
    auto m = a->Manifest({}, "bucket", prefix);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Revision, "sha256:r") << prefix;
    ASSERT_EQ(m->Files.size(), 2u) << prefix;
    EXPECT_EQ(m->Files[1].Path, "docs/a.txt");
  }
  EXPECT_EQ(a->Manifest({}, "", "")->Files.size(), 3u);
  auto listed = a->List({}, "", "docs2");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<ListedObject>{{"docs2/a.txt", 3, "sha256:3"}}));
  for (const auto& seen : server.Seen()) EXPECT_EQ(seen.RawQuery, "op=manifest");
  EXPECT_TRUE(dial(server.URL("/empty"))->Manifest({}, "", "")->Files.empty());
  EXPECT_EQ(dial(server.URL("/v2"))->Manifest({}, "", "").error().Message(), "unsupported sync protocol");
}

TEST(HTTPFolderRequests, StatusErrors) {
  testing::ScriptedHTTP server;
  server.Answer("/404", {.Status = 404, .Body = "{\"error\":\"not found\"}"});
  server.Answer("/500", {.Status = 500, .Body = "{\"error\":\"x\"}"});
  server.Answer("/502", {.Status = 502, .ContentType = "text/html", .Body = "<html>bad gateway</html>"});
  server.Answer("/409", {.Status = 409, .Body = "{\"error\":\"sync hash mismatch\"}"});
  server.Answer("/moved", {.Status = 301, .Location = "http://elsewhere.test/steal", .Body = ""});
  server.Answer("/401", {.Status = 401, .Body = "{\"error\":\"unauthorized\"}"});
  auto text = [](const Status& st) { return st ? std::string("ok") : st.error().Message(); };

  auto missing = dial(server.URL("/404"))->Get({}, "", "a.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrObjectNotFound));
  EXPECT_EQ(missing.error().Message(), "sync object not found");
  EXPECT_EQ(dial(server.URL("/500"))->Get({}, "", "a").error().Message(), "http-folder 500: x");
  EXPECT_EQ(dial(server.URL("/502"))->Get({}, "", "a").error().Message(), "http-folder 502");
  EXPECT_EQ(dial(server.URL("/500"))->Info({}).error().Message(), "http-folder 500: x");
  EXPECT_EQ(text(dial(server.URL("/401"))->Ping({})), "http-folder 401: unauthorized");
  BytesReader body("b");
  EXPECT_EQ(dial(server.URL("/409"))->Put({}, "", "a", body, 1, {}).error().Message(), "sync hash mismatch");
  EXPECT_EQ(dial(server.URL("/404"))->Put({}, "", "a", body, 1, {}).error().Message(), "http-folder 404: not found");
  // No redirect is followed, so the key never goes to another host.
  EXPECT_EQ(dial(server.URL("/moved"))->Get({}, "", "a").error().Message(), "http-folder 301");
  EXPECT_EQ(server.Seen().size(), 8u);

  for (const char* bad : {"a/../b", "/a", "a//b", "a\\b", ""}) {
    auto got = dial(server.URL("/500"))->Get({}, "", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "invalid sync path") << bad;
    BytesReader r("x");
    EXPECT_EQ(dial(server.URL("/500"))->Put({}, "", bad, r, 1, {}).error().Message(), "invalid sync path");
  }
  EXPECT_EQ(server.Seen().size(), 8u) << "bad paths are refused before any request";
}

class HTTPFolderPeerTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    ASSERT_TRUE(peer_.Start());
    remote_ = Remote{.ID = "r1", .Provider = "http-folder", .Endpoint = peer_.Endpoint()};
  }
  std::shared_ptr<Blob> adapter(std::string key = std::string(kKey)) {
    auto a = OpenAdapter(project_.Path(), remote_, config::SyncCredential{.Key = std::move(key)});
    EXPECT_TRUE(a) << a.error().Message();
    return a.value_or(nullptr);
  }

  testing::TempDir served_{"zar-served-"};
  DumbPeer peer_{Settings{.root = served_.Path()}};
};

TEST_F(HTTPFolderPeerTest, PutGetAndTheBodyCap) {
  auto a = adapter();
  const std::string max(static_cast<size_t>(kDumbHTTPMaxPut), 'z');
  BytesReader r1(max);
  auto created = a->Put({}, "ignored", "big/max.bin", r1, 0, {});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created, "sha256:" + base::Sha256Hex(max));
  BytesReader r2(max);
  auto replaced = a->Put({}, "", "big/max.bin", r2, kDumbHTTPMaxPut, {});
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(*replaced, *created) << "201 and 200 give the same ETag";
  EXPECT_EQ(a->Get({}, "", "big/max.bin").value_or("").size(), max.size());

  int requests = 0;
  peer_.OnRequest([&](net::Request&) { ++requests; });
  const std::string over = max + "!";
  BytesReader r3(over);
  auto refused = a->Put({}, "", "over.bin", r3, 0, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "body exceeds cap");
  EXPECT_EQ(requests, 0);
}

// curl as an independent client of the server side.
TEST_F(HTTPFolderPeerTest, WireFormWithCurl) {
  served_.Write("a.txt", "hello");
  const std::string url = "'http://127.0.0.1:" + std::to_string(peer_.Port()) + "/?op=manifest'";
  EXPECT_EQ(testing::ShellOutput("curl -sS -H 'X-Zar-Sync-Key: " + std::string(kKey) + "' " + url), "{\"protocol\":\"daz-odev-ezaz\",\"version\":1,\"revision\":\"" +
                        ManifestRevision({{"a.txt", 5, "sha256:" + base::Sha256Hex("hello")}}) +
                        "\",\"files\":[{\"path\":\"a.txt\",\"size\":5,\"hash\":\"sha256:" + base::Sha256Hex("hello") +
                        "\"}]}\n");
  EXPECT_EQ(testing::ShellOutput("curl -sS -w ' %{http_code}' " + url), "{\"error\":\"unauthorized\"} 401");
}

TEST_F(HTTPFolderPeerTest, PushAndPullTakeTheManifestRoads) {
  project_.Write("docs/a.txt", "a");
  project_.Write("docs/sub/b.txt", "b");
  auto a = adapter();
  ASSERT_NE(ManifestOf(*a), nullptr);
  auto first = push(*a, binding_);
  ASSERT_TRUE(first.status) << errText(first.status);
  EXPECT_EQ(first.result.Uploaded, 2);
  EXPECT_EQ(testing::ReadFile(served_ / "site/sub/b.txt"), "b");
  auto second = push(*a, binding_);
  ASSERT_TRUE(second.status) << errText(second.status);
  EXPECT_EQ(second.result.Uploaded, 0);
  EXPECT_EQ(second.result.Skipped, 2);

  served_.Write("site/c.txt", "from elsewhere");
  testing::TempDir other("zar-sync-other-");
  auto pulled = pullIntoNew(other, *a, binding_);
  ASSERT_TRUE(pulled.status) << errText(pulled.status);
  EXPECT_EQ(pulled.result.Downloaded, 3);
  EXPECT_EQ(testing::ReadFile(other / "docs/c.txt"), "from elsewhere");
  EXPECT_EQ(testing::ReadFile(other / "docs/sub/b.txt"), "b");
}

// Forwards to the adapter and lets a test act just before a manifest is fetched.
class ManifestHook : public Blob, public ManifestBlob {
 public:
  explicit ManifestHook(std::shared_ptr<Blob> inner) : inner_(std::move(inner)), m_(*ManifestOf(*inner_)) {}
  Status EnsureBucket(const base::Context& ctx, std::string_view b) override { return inner_->EnsureBucket(ctx, b); }
  Status GetTo(const base::Context& ctx, std::string_view b, std::string_view k, Sink& s) override {
    return inner_->GetTo(ctx, b, k, s);
  }
  Result<std::vector<ListedObject>> List(const base::Context& ctx, std::string_view b, std::string_view p) override {
    return inner_->List(ctx, b, p);
  }
  Result<std::string> Put(const base::Context& ctx, std::string_view b, std::string_view k, Reader& r, int64_t n,
                          const PutCond& c) override {
    return inner_->Put(ctx, b, k, r, n, c);
  }
  Result<ProtocolInfo> Info(const base::Context& ctx) override { return m_.Info(ctx); }
  Result<remotes::Manifest> Manifest(const base::Context& ctx, std::string_view b, std::string_view p) override {
    if (beforeFetch) beforeFetch(++fetches);
    return m_.Manifest(ctx, b, p);
  }
  std::function<void(int n)> beforeFetch;
  int fetches = 0;

 private:
  std::shared_ptr<Blob> inner_;
  ManifestBlob& m_;
};

TEST_F(HTTPFolderPeerTest, ServerFileChangedDuringPushIsAConflict) {
  project_.Write("docs/a.txt", "a");
  ManifestHook hook(adapter());
  hook.beforeFetch = [&](int n) {
    if (n == 2) served_.Write("site/a.txt", "changed by someone else");
  };
  auto out = push(hook, binding_);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Message(), "sync conflict: docs/a.txt");
  EXPECT_TRUE(out.status.error().Is(ErrSyncConflict));
  EXPECT_EQ(hook.fetches, 2);
}

TEST_F(HTTPFolderPeerTest, AFileOverThePutCapIsNamed) {
  project_.Write("docs/a.txt", "a");
  project_.Write("docs/over.bin", std::string(static_cast<size_t>(kDumbHTTPMaxPut) + 1, 'x'));
  auto a = adapter();
  auto out = push(*a, binding_);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().Is(ErrBodyExceedsCap));
  EXPECT_EQ(out.status.error().Message(), "body exceeds cap: docs/over.bin");
}

TEST_F(HTTPFolderPeerTest, WrongKeyWritesNothingOnEitherSide) {
  project_.Write("docs/a.txt", "a");
  auto wrong = adapter("not-the-key");
  auto pushed = push(*wrong, binding_);
  ASSERT_FALSE(pushed.status);
  EXPECT_EQ(pushed.status.error().Message(), "http-folder 401: unauthorized");
  EXPECT_EQ(base::ReadDirNames(served_.Path()).value(), std::vector<std::string>{});

  served_.Write("site/remote.txt", "r");
  auto pulled = pull(*wrong, binding_);
  ASSERT_FALSE(pulled.status);
  EXPECT_EQ(pulled.status.error().Message(), "http-folder 401: unauthorized");
  EXPECT_FALSE(base::Exists(project_.Path("docs/remote.txt")));
  EXPECT_TRUE(objects(binding_).empty());
}

}  // namespace
}  // namespace zar::remotes::synctest
