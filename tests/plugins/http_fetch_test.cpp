// http.client fetch and download as a real guest makes them through the built
// `zar plugin-worker`, against a loopback HTTPS server signed by a test CA: the client's
// test seam resolves the test names to public test addresses and dials them at that
// server. Downloads are written by the engine's binary transactions in a real project.
#include "plugins/http/host_http.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/engine.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "plugins/host/host.h"
#include "plugins/runtime/dispatcher.h"
#include "../support/tempdir.h"
#include "../support/public_addresses.h"
#include "net/ip.h"
#include "engine_file_writer.h"
#include "guest_run.h"
#include "runtime_fixture.h"
#include "tls_peer.h"

namespace zar::plugins::http {
namespace fetch_test {
namespace {

using guestrun::Output;
using guestrun::Problem;
using guestrun::Text;
using runtimetest::Guest;
using runtimetest::Release;
using runtimetest::RuntimeProject;

constexpr std::string_view kPlugin = "acme.net";

std::string fetchCall(std::string_view input) { return guestrun::Request("http.client", "fetch", input); }
std::string downloadCall(std::string_view input) { return guestrun::Request("http.client", "download", input); }

// "https://<host>/loc/<status>/<location in base64url>": a redirect to location.
std::string redirectTo(int status, std::string_view location, std::string_view host = "api.example.com") {
  return "https://" + std::string(host) + "/loc/" + std::to_string(status) + "/" + base::Base64UrlEncode(location);
}

std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i & 0xff);
  return out;
}

class HttpFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new tlspeer::TLSPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(peer_->ok());
    peer_->Install({{"split.example.com", {"93.184.216.7", "10.0.0.8"}},
                    {"pair.example.com", {"93.184.216.7", "93.184.216.8"}},
                    {"none.example.com", {}},
                    {"private.example.com", {"10.1.1.1"}}});
    peer_->Clear();
    release_ = project_.Add(std::string(kPlugin), Guest("netscript"), [](testing::PluginPackage& pkg) {
      pkg.Manifest +=
          "\n[[requests]]\ncapability = \"http.client\"\nscope = { hosts = [\"api.example.com\", \"cdn.example.net\", "
          "\"other.example.org\", \"split.example.com\", \"pair.example.com\", \"none.example.com\", "
          "\"private.example.com\"], methods = [\"GET\", \"HEAD\", \"POST\", \"PUT\"], max_response_bytes = 1000 }\n"
          "\n[[requests]]\ncapability = \"project.files.write\"\nscope = { extensions = [\".bin\"] }\n";
    });
    AnyMap grant;
    // The operator leaves other.example.org out.
    grant["hosts"] = json::Value::MakeArray(
        {json::Value("api.example.com"), json::Value("cdn.example.net"), json::Value("split.example.com"),
         json::Value("pair.example.com"), json::Value("none.example.com"), json::Value("private.example.com")});
    project_.Entry(kPlugin).Grants->Grants.push_back(RegistryGrant{"http.client", grant});
    project_.Entry(kPlugin).Grants->Grants.push_back(RegistryGrant{"project.files.write", {}});
    project_.Save();
    auto e = app::Engine::Open(project_.dir.Path());
    ASSERT_TRUE(e) << e.error().Message();
    engine_ = *e;
    auto h = Host::Load(project_.dir.Path());
    ASSERT_TRUE(h) << h.error().Message();
    host_ = *h;
    writer_ = std::make_shared<enginewriter::EngineFileWriter>(engine_);
    host_->SetFileWriteBackend(writer_);
  }
  void TearDown() override {
    net::testseam::Reset();
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
    }
  }

  std::vector<json::Value> run(const std::vector<std::string>& calls) {
    return guestrun::Run(*host_, kPlugin, release_.Digest, calls);
  }

  static tlspeer::TLSPeer* peer_;
  RuntimeProject project_;
  Release release_;
  std::shared_ptr<app::Engine> engine_;
  std::shared_ptr<Host> host_;
  std::shared_ptr<enginewriter::EngineFileWriter> writer_;
};
tlspeer::TLSPeer* HttpFetch::peer_ = nullptr;

std::string echoed(const json::Value& answer, std::string_view member) {
  json::Value out = Output(answer);
  auto body = base::Base64Decode(Text(out, "body"));
  if (!body) return "<no body>";
  auto echo = json::Parse(*body);
  if (!echo) return "<not json>";
  if (member == "headers") return json::Encode(*echo->Get("headers")).value();
  return Text(*echo, member);
}

// The request headers the echo route saw (lower-case names).
std::optional<json::Value> echoedHeaders(const json::Value& answer) {
  auto body = base::Base64Decode(Text(Output(answer), "body"));
  if (!body) return json::Value::MakeObject();
  auto echo = json::Parse(*body);
  if (!echo || !echo->Get("headers")) return json::Value::MakeObject();
  return *echo->Get("headers");
}

TEST_F(HttpFetch, OnlyNamedHostsOfTheScopeOnPort443) {
  auto a = run({
      fetchCall(R"({"url":"https://api.example.com/echo"})"),
      fetchCall(R"({"url":"https://api.example.com:443/echo"})"),
      fetchCall(R"({"url":"https://api.example.com:8443/echo"})"),
      fetchCall(R"({"url":"https://93.184.216.5/echo"})"),
      fetchCall(R"({"url":"https://[2001:db8::1]/echo"})"),
      fetchCall(R"({"url":"https://other.example.org/echo"})"),
      fetchCall(R"({"url":"https://api.example.com/echo","method":"DELETE"})"),
      fetchCall(R"({"url":"https://api.example.com/status/404"})"),
      fetchCall(R"({"url":"http://api.example.com/echo"})"),
  });
  EXPECT_EQ(Text(Output(a[0]), "truncated"), "<none>");
  EXPECT_EQ(json::Encode(*Output(a[0]).Get("status")).value(), "200");
  EXPECT_EQ(echoed(a[0], "method"), "GET");
  EXPECT_EQ(Text(*Output(a[0]).Get("headers"), "content-type"), "application/json");
  EXPECT_EQ(Problem(a[1]), "ok");
  EXPECT_EQ(Text(*echoedHeaders(a[1]), "host"), "api.example.com");
  EXPECT_EQ(Problem(a[2]), "plugin.invalid_input|Invalid input|http.client url port must be 443");
  EXPECT_EQ(Problem(a[3]), "plugin.invalid_input|Invalid input|http.client url host must be a hostname");
  EXPECT_EQ(Problem(a[4]), "plugin.invalid_input|Invalid input|http.client url host must be a hostname");
  EXPECT_EQ(Problem(a[5]), "plugin.invalid_input|Invalid input|http.client host other.example.org is not allowed");
  EXPECT_EQ(Problem(a[6]), "plugin.invalid_input|Invalid input|http.client method DELETE is not granted");
  // An HTTP error is an answer, not a failure.
  EXPECT_EQ(json::Encode(*Output(a[7]).Get("status")).value(), "404");
  // The contract admits only https URLs.
  EXPECT_EQ(Problem(a[8]).substr(0, 21), "plugin.invalid_input|");
  EXPECT_EQ(peer_->Requests().size(), 3u);
}

TEST_F(HttpFetch, EveryAddressOfANameIsCheckedAndTheFirstIsDialled) {
  auto a = run({
      fetchCall(R"({"url":"https://split.example.com/echo"})"),
      fetchCall(R"({"url":"https://none.example.com/echo"})"),
      fetchCall(R"({"url":"https://pair.example.com/echo"})"),
  });
  EXPECT_EQ(Problem(a[0]), "plugin.invalid_input|Invalid input|http.client dns resolve returned a disallowed address");
  EXPECT_EQ(Problem(a[1]), "plugin.invalid_input|Invalid input|http.client dns resolve returned no addresses");
  EXPECT_EQ(Problem(a[2]), "ok");
  EXPECT_EQ(peer_->Dialled(), std::vector<std::string>{"93.184.216.7:443"});
}

TEST(HttpClientAddresses, SpecialAddressesAreRefused) {
  struct Case {
    std::string ip;
    bool refused;
  } cases[] = {
      {"93.184.216.7", false}, {"8.8.8.8", false}, {"2001:4860::8888", false}, {"100.63.255.255", false},
      {"100.128.0.1", false}, {"172.32.0.1", false}, {"223.255.255.255", false},
      {"127.0.0.1", true}, {"10.2.3.4", true}, {"172.16.0.1", true}, {"192.168.1.1", true}, {"169.254.169.254", true},
      {"100.64.0.1", true}, {"224.0.0.251", true}, {"239.1.1.1", true}, {"0.0.0.0", true},
      // Also refused: the rest of 0.0.0.0/8, the reserved 240.0.0.0/4 and the broadcast address.
      {"0.1.2.3", true}, {"240.0.0.1", true}, {"255.255.255.255", true},
      {"::1", true}, {"::", true}, {"fc00::1", true}, {"fd12::1", true}, {"fe80::1", true}, {"ff02::1", true},
      {"ff05::2", true}, {"::ffff:10.0.0.1", true}, {"::ffff:93.184.216.9", false},
      // NAT64 and 6to4 addresses lead wherever a translator on the way sends them:
      // refused whatever IPv4 address they carry.
      {"64:ff9b::a00:1", true}, {"64:ff9b::7f00:1", true}, {"64:ff9b::5db8:d809", true},
      {"2002:a00:1::1", true}, {"2002:c0a8:101::", true}, {"2002:5db8:d809::1", true},
      {"", true}, {"not an address", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isDisallowedHttpClientIP(c.ip), c.refused) << c.ip;
  for (const auto& c : zar::testing::PublicAddressTable()) EXPECT_EQ(isDisallowedHttpClientIP(c.ip), !c.is_public) << c.ip;
}

// A redirect to a name of the scope that resolves to any refused address of the one
// table stops at that hop, before anything is dialled there.
TEST_F(HttpFetch, ARedirectIntoAnyRefusedAddressIsRefusedAtThatHop) {
  std::vector<std::string> refused;
  for (const auto& c : zar::testing::PublicAddressTable()) {
    if (!c.is_public && net::IP::Parse(c.ip)) refused.push_back(c.ip);
  }
  peer_->Install({}, {{"private.example.com", refused}});
  const std::string call =
      fetchCall(R"({"url":")" + redirectTo(302, "https://private.example.com/echo") + R"("})");
  // An invocation may make only so many fetches: the table takes several.
  std::vector<json::Value> a;
  while (a.size() < refused.size()) {
    const size_t n = std::min<size_t>(refused.size() - a.size(), runtime::kMaxHttpFetchesPerInvoke);
    for (json::Value& answer : run(std::vector<std::string>(n, call))) a.push_back(std::move(answer));
  }
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(Problem(a[i]), "plugin.invalid_input|Invalid input|http.client dns resolve returned a disallowed address")
        << refused[i];
  }
  // Only the redirecting hops reached the server.
  EXPECT_EQ(peer_->Dialled(), std::vector<std::string>(refused.size(), "93.184.216.10:443"));
}

TEST_F(HttpFetch, RedirectsAreFollowedFiveTimesAndCheckedAtEveryHop) {
  auto a = run({
      fetchCall(R"({"url":"https://api.example.com/redirect/5/302/echo"})"),
      fetchCall(R"({"url":"https://api.example.com/redirect/6/301/echo"})"),
      fetchCall(R"({"url":")" + redirectTo(302, "../../echo") + R"("})"),
      fetchCall(R"({"url":")" + redirectTo(302, "http://api.example.com/echo") + R"("})"),
      fetchCall(R"({"url":")" + redirectTo(302, "https://other.example.org/echo") + R"("})"),
      fetchCall(R"({"url":")" + redirectTo(302, "https://api.example.com:8443/echo") + R"("})"),
      fetchCall(R"({"url":")" + redirectTo(302, "https://private.example.com/echo") + R"("})"),
      fetchCall(R"({"url":")" + redirectTo(308, "//cdn.example.net/echo") + R"("})"),
      fetchCall(R"({"url":"https://api.example.com/nolocation/302"})"),
  });
  EXPECT_EQ(echoed(a[0], "path"), "/echo");
  EXPECT_EQ(Problem(a[1]), "plugin.limit_exceeded|Limit exceeded|http.client exceeded 5 redirects");
  EXPECT_EQ(echoed(a[2], "path"), "/echo");
  EXPECT_EQ(Problem(a[3]), "plugin.invalid_input|Invalid input|http.client url must use https");
  EXPECT_EQ(Problem(a[4]), "plugin.invalid_input|Invalid input|http.client host other.example.org is not allowed");
  EXPECT_EQ(Problem(a[5]), "plugin.invalid_input|Invalid input|http.client url port must be 443");
  EXPECT_EQ(Problem(a[6]), "plugin.invalid_input|Invalid input|http.client dns resolve returned a disallowed address");
  EXPECT_EQ(echoed(a[7], "headers").find("cdn.example.net") != std::string::npos, true) << echoed(a[7], "headers");
  EXPECT_EQ(Problem(a[8]), "plugin.invalid_input|Invalid input|http.client redirect missing Location header");
}

TEST_F(HttpFetch, RedirectsChangeTheMethodAndDropCredentials) {
  const std::string body = base::Base64Encode("hello");
  auto a = run({
      fetchCall(R"({"url":")" + redirectTo(302, "/echo") + R"(","method":"POST","body":")" + body + R"("})"),
      fetchCall(R"({"url":")" + redirectTo(307, "/echo") + R"(","method":"POST","body":")" + body + R"("})"),
      fetchCall(R"({"url":")" + redirectTo(303, "/echo") + R"(","method":"PUT","body":")" + body + R"("})"),
      fetchCall(R"({"url":"https://api.example.com/echo","method":"GET","body":")" + body + R"("})"),
  });
  EXPECT_EQ(echoed(a[0], "method"), "GET");
  EXPECT_EQ(echoed(a[0], "body"), "");
  EXPECT_EQ(echoed(a[1], "method"), "POST");
  EXPECT_EQ(echoed(a[1], "body"), body);
  EXPECT_EQ(echoed(a[2], "method"), "GET");
  EXPECT_EQ(echoed(a[2], "body"), "");
  EXPECT_EQ(echoed(a[3], "body"), "");

  peer_->Clear();
  auto b = run({fetchCall(
      R"({"url":"https://api.example.com/redirect/1/302/echo","headers":{"authorization":"Bearer t","Cookie":"a=b","proxy-authorization":"x","x-keep":"1","host":"evil.example"}})")});
  auto seen = peer_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  const json::Value& first = *seen[0].Get("headers");
  const json::Value& second = *seen[1].Get("headers");
  EXPECT_EQ(Text(first, "authorization"), "Bearer t");
  EXPECT_EQ(Text(first, "cookie"), "a=b");
  EXPECT_EQ(Text(first, "host"), "api.example.com");
  EXPECT_EQ(Text(second, "authorization"), "<none>");
  EXPECT_EQ(Text(second, "cookie"), "<none>");
  EXPECT_EQ(Text(second, "proxy-authorization"), "<none>");
  EXPECT_EQ(Text(second, "x-keep"), "1");

  // A value that would split the header cannot be built into a request: nothing is sent.
  peer_->Clear();
  auto c = run({fetchCall(R"({"url":"https://api.example.com/echo","headers":{"x-bad":"a\r\nX-Injected: 1"}})"),
                fetchCall(R"({"url":"https://api.example.com/echo","headers":{"x-bad":"a\u0000b"}})")});
  EXPECT_EQ(Problem(c[0]), R"(plugin.invalid_input|Invalid input|net/http: invalid header field value for "X-Bad")");
  EXPECT_EQ(Problem(c[1]), R"(plugin.invalid_input|Invalid input|net/http: invalid header field value for "X-Bad")");
  EXPECT_TRUE(peer_->Requests().empty());
}

TEST_F(HttpFetch, ResponseBodiesAndHeadersAreBounded) {
  auto a = run({
      fetchCall(R"({"url":"https://api.example.com/bytes/1000"})"),
      fetchCall(R"({"url":"https://api.example.com/bytes/1001"})"),
      fetchCall(R"({"url":"https://api.example.com/stream/1001"})"),
      fetchCall(R"({"url":"https://api.example.com/headers/64"})"),
      fetchCall(R"({"url":"https://api.example.com/headers/65"})"),
      fetchCall(R"({"url":"https://api.example.com/bytes/10","method":"HEAD"})"),
  });
  EXPECT_EQ(base::Base64Decode(Text(Output(a[0]), "body")).value(), pattern(1000));
  EXPECT_EQ(Output(a[0]).Get("truncated"), nullptr);
  for (int i : {1, 2}) {
    EXPECT_EQ(base::Base64Decode(Text(Output(a[i]), "body")).value(), pattern(1000)) << i;
    ASSERT_NE(Output(a[i]).Get("truncated"), nullptr) << i;
    EXPECT_TRUE(Output(a[i]).Get("truncated")->AsBool());
  }
  EXPECT_EQ(Output(a[3]).Get("headers")->Members().size(), 64u);
  EXPECT_EQ(Problem(a[4]), "plugin.limit_exceeded|Limit exceeded|http.client response headers exceed limit");
  EXPECT_EQ(Text(Output(a[5]), "body"), "");
}

TEST_F(HttpFetch, DownloadsStreamIntoProjectFiles) {
  auto a = run({
      downloadCall(R"({"url":"https://files.example.com/bytes/10","path":"@home/x.bin","mode":"create"})"),
      downloadCall(R"({"url":"https://api.example.com/bytes/5000","path":"@home/x.bin","mode":"create"})"),
      downloadCall(R"({"url":"https://api.example.com/status/404","path":"@home/e.bin","mode":"create"})"),
      downloadCall(R"({"url":"https://api.example.com/bytes/5","path":"@home/x.bin","mode":"replace"})"),
      downloadCall(
          R"({"url":"https://api.example.com/bytes/5","path":"@home/x.bin","mode":"create","version":"sha256:1"})"),
      downloadCall(R"({"url":"https://api.example.com/bytes/5","path":"@home/x.txt","mode":"create"})"),
      downloadCall(R"({"url":"https://api.example.com/bytes/5","path":"@home/x.bin","mode":"create"})"),
  });
  EXPECT_EQ(Problem(a[0]), "plugin.invalid_input|Invalid input|http.client host files.example.com is not allowed");
  json::Value out = Output(a[1]);
  ASSERT_EQ(Problem(a[1]), "ok") << json::Encode(a[1]).value();
  EXPECT_EQ(Text(out, "phase"), "committed");
  EXPECT_EQ(json::Encode(*out.Get("status")).value(), "200");
  EXPECT_EQ(json::Encode(*out.Get("file")).value(),
            R"({"path":"@home/x.bin","size":5000,"version":"sha256:)" + base::Sha256Hex(pattern(5000)) + R"("})");
  EXPECT_EQ(testing::ReadFile(project_.dir.Path("x.bin")), pattern(5000));
  EXPECT_EQ(Problem(a[2]), "plugin.invalid_input|Download failed|HTTPS source returned a non-success status");
  EXPECT_EQ(Problem(a[3]), "plugin.invalid_input|Version required|get the current version before replacement");
  EXPECT_EQ(Problem(a[4]), "plugin.invalid_input|Invalid version|create must not include a version");
  EXPECT_EQ(Problem(a[5]), "plugin.invalid_input|Invalid file path|file extension is outside granted scope");
  EXPECT_EQ(Problem(a[6]), "plugin.conflict|Conflict|destination already exists");

  const std::string version = "sha256:" + base::Sha256Hex(pattern(5000));
  auto b = run({downloadCall(R"({"url":"https://api.example.com/stream/7","path":"@home/x.bin","mode":"replace",)"
                             R"("version":")" + version + R"("})")});
  EXPECT_EQ(Text(*Output(b[0]).Get("file"), "version"), "sha256:" + base::Sha256Hex(pattern(7)));
  EXPECT_EQ(testing::ReadFile(project_.dir.Path("x.bin")), pattern(7));
}

TEST_F(HttpFetch, DownloadsAboveTheWriteLimitLeaveNothing) {
  writer_->limit_override = 1000;
  peer_->Clear();
  auto a = run({
      downloadCall(R"({"url":"https://api.example.com/bytes/1001","path":"@home/a.bin","mode":"create"})"),
      downloadCall(R"({"url":"https://api.example.com/stream/5000","path":"@home/b.bin","mode":"create"})"),
      downloadCall(R"({"url":"https://api.example.com/stream/1000","path":"@home/c.bin","mode":"create"})"),
  });
  EXPECT_EQ(Problem(a[0]),
            "plugin.limit_exceeded|File too large|response exceeds the configured binary transaction limit");
  EXPECT_EQ(Problem(a[1]), "plugin.limit_exceeded|Limit exceeded|binary transaction exceeds its size limit");
  EXPECT_EQ(Problem(a[2]), "ok");
  EXPECT_FALSE(std::filesystem::exists(project_.dir.Path("a.bin")));
  EXPECT_FALSE(std::filesystem::exists(project_.dir.Path("b.bin")));
  EXPECT_EQ(testing::ReadFile(project_.dir.Path("c.bin")), pattern(1000));

  host_->SetFileWriteBackend(nullptr);
  auto b = run({downloadCall(R"({"url":"https://api.example.com/bytes/5","path":"@home/z.bin","mode":"create"})")});
  EXPECT_EQ(Problem(b[0]), "plugin.unsupported|File writes unavailable|the Engine writer is not connected");
}

TEST_F(HttpFetch, AnExpiredCallerDeadlineStopsBeforeAnyNameIsResolved) {
  int before = peer_->Lookups();
  auto ended = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  json::Value req = json::Parse(fetchCall(R"({"url":"https://api.example.com/echo"})")).value();
  auto answer = dispatchHttpClientHostCall(*host_, ended.ctx, kPlugin, release_.Digest, "fetch", req);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->Problem);
  EXPECT_NE(answer->Body.find("http.client fetch deadline expired"), std::string::npos) << answer->Body;
  EXPECT_EQ(peer_->Lookups(), before);
  ended.cancel();
}

// A name outside the scope is refused before any lookup, on the first hop and on a
// redirect hop alike: the resolver's queries would otherwise carry the guest's data out.
TEST_F(HttpFetch, ANameOutsideTheScopeIsNeverLookedUp) {
  struct Case {
    std::string url;
    int lookups;  // the names in scope that are looked up on the way
  } cases[] = {
      {"https://leak-1234.anything.example/", 0},
      {"https://other.example.org/echo", 0},
      {redirectTo(302, "https://leak-5678.anything.example/x"), 1},
  };
  for (const auto& c : cases) {
    int before = peer_->Lookups();
    auto a = run({fetchCall(R"({"url":")" + c.url + R"("})")});
    std::string host = net::ParseURL(c.url).value().Hostname();
    if (c.lookups > 0) host = "leak-5678.anything.example";
    EXPECT_EQ(Problem(a[0]), "plugin.invalid_input|Invalid input|http.client host " + host + " is not allowed") << c.url;
    EXPECT_EQ(peer_->Lookups() - before, c.lookups) << c.url;
  }
}

TEST(HttpClientRedirects, LocationsResolveAgainstTheCurrentURL) {
  auto base = net::ParseURL("https://a.example/x/y/z?q=1").value();
  struct Case {
    std::string location, want;
  } cases[] = {
      {"https://b.example/p", "https://b.example/p"},
      {"//c.example/p?r", "https://c.example/p?r"},
      {"/abs/./p/../q", "https://a.example/abs/q"},
      {"rel", "https://a.example/x/y/rel"},
      {"../up", "https://a.example/x/up"},
      {"../../../../top", "https://a.example/top"},
      {"?only", "https://a.example/x/y/z?only"},
      {"#frag", "https://a.example/x/y/z?q=1"},
  };
  for (const auto& c : cases) {
    auto got = resolveHttpClientRedirect(base, c.location);
    ASSERT_TRUE(got) << c.location;
    EXPECT_EQ(*got, c.want) << c.location;
  }
  runtimetest::ExpectIssue(resolveHttpClientRedirect(base, "ht tp://x\x01"), "plugin.invalid_input",
                           "http.client redirect location is invalid");
  EXPECT_EQ(canonicalHttpClientHeader("x-API-key"), "X-Api-Key");
  EXPECT_EQ(canonicalHttpClientHeader("content-type"), "Content-Type");
}

}  // namespace
}  // namespace fetch_test
}  // namespace zar::plugins::http
