// Downloads of plugin packages and release sidecars from a real loopback server with
// scripted answers: statuses, content types, redirects and bodies, the dial guard on
// every URL and address (names and addresses stood in through the test seam), and the
// package source rules of a sidecar.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../support/public_addresses.h"
#include "../support/scripted_http.h"
#include "net/ip.h"
#include "base/hash.h"
#include "net/testseam/testseam.h"
#include "plugincontract/problem/problem.h"
#include "plugins/remote/fetch.h"
#include "../support/tempdir.h"
#include "platform/process.h"

namespace zar::plugins::remote {
namespace fetch_test {
namespace {

using testing::ScriptedAnswer;
using testing::ScriptedHTTP;

std::string codeOf(const Error& e) {
  const auto* issue = e.As<plugincontract::PackageIssue>();
  return issue ? issue->Code : "";
}

std::string detailOf(const Error& e) {
  const auto* issue = e.As<plugincontract::PackageIssue>();
  return issue ? issue->Detail : e.Message();
}

// A connected socket to 127.0.0.1:port.
Result<int> dialLoopback(std::string_view port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(std::string(port))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return Fail("connect to the test server failed");
  }
  return fd;
}

// Names the seam resolves (an address literal stands for itself); every dial goes to
// the loopback server whatever address the guard saw, and is counted.
struct Seam {
  std::map<std::string, std::vector<std::string>> names;
  std::string port;
  std::atomic<int> dials{0};

  void Install() {
    net::TestDialSeam s;
    s.Resolve = [this](std::string_view host) -> Result<std::vector<std::string>> {
      auto it = names.find(std::string(host));
      if (it != names.end()) return it->second;
      return std::vector<std::string>{std::string(host)};
    };
    s.Dial = [this](std::string_view, std::string_view) {
      ++dials;
      return dialLoopback(port);
    };
    net::testseam::Install(std::move(s));
  }
  ~Seam() { net::testseam::Reset(); }
};

TEST(RemoteFetch, StatusesAndContentTypesGiveTheirCodes) {
  ScriptedHTTP server;
  struct Case {
    std::string path;
    ScriptedAnswer answer;
    std::string code;  // "" accepted
    std::string detail;
  } cases[] = {
      {"/missing", {404, "text/plain", "", "gone"}, "plugin.release_not_found", "GET %s: Not Found"},
      {"/busy", {503, "text/plain", "", ""}, "plugin.internal", "GET %s: Service Unavailable"},
      {"/broken", {500, "text/plain", "", ""}, "plugin.internal", "GET %s: Internal Server Error"},
      {"/empty", {204, std::nullopt, "", ""}, "plugin.bad_archive", "GET %s: No Content"},
      {"/who", {401, "text/plain", "", ""}, "plugin.forbidden", "GET %s: Unauthorized"},
      {"/denied", {403, "text/plain", "", ""}, "plugin.forbidden", "GET %s: Forbidden"},
      {"/clash", {409, "text/plain", "", ""}, "plugin.bad_archive", "GET %s: Conflict"},
      {"/nowhere", {302, "text/plain", "", ""}, "plugin.bad_archive", "GET %s: Found"},
      {"/page", {200, "text/html", "", "<p>"}, "plugin.bad_archive",
       "GET %s: content-type \"text/html\" (want \"application/json\")"},
      {"/json", {200, "application/json; charset=utf-8", "", "{}"}, "", ""},
      {"/shout", {200, "APPLICATION/JSON", "", "{}"}, "", ""},
      {"/untyped", {200, std::nullopt, "", "{}"}, "", ""},
  };
  for (const Case& c : cases) server.Answer(c.path, c.answer);
  for (const Case& c : cases) {
    const std::string url = server.URL(c.path);
    auto got = fetchBytes(url, "application/json");
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, "{}");
      continue;
    }
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(codeOf(got.error()), c.code) << c.path;
    std::string detail = c.detail;
    detail.replace(detail.find("%s"), 2, url);
    EXPECT_EQ(detailOf(got.error()), detail);
  }
  // The request says who asks and that no cache may answer; it asks for no compression.
  auto seen = server.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Headers.Get("User-Agent"), "zar");
  EXPECT_EQ(seen.back().Headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(seen.back().Headers.Get("Pragma"), "no-cache");
  EXPECT_FALSE(seen.back().Headers.Has("Accept-Encoding"));
}

TEST(RemoteFetch, RedirectsAreFollowedForTenRequestsInAll) {
  ScriptedHTTP server;
  // /hop/1 .. /hop/10, each to the next: relative, absolute-path and absolute forms.
  for (int i = 1; i <= 10; ++i) {
    std::string next = "/hop/" + std::to_string(i + 1);
    if (i % 3 == 1) next = std::to_string(i + 1);  // relative to /hop/
    if (i % 3 == 2) next = server.URL(next);
    server.Answer("/hop/" + std::to_string(i), {i % 2 ? 302 : 307, "text/html", next, "moved"});
  }
  server.Answer("/hop/11", {200, "application/json", "", "arrived"});

  // Nine redirects: the tenth request is the last one allowed.
  auto nine = fetchBytes(server.URL("/hop/2"), "application/json");
  ASSERT_TRUE(nine) << nine.error().Message();
  EXPECT_EQ(*nine, "arrived");

  auto ten = fetchBytes(server.URL("/hop/1"), "application/json");
  ASSERT_FALSE(ten);
  EXPECT_EQ(codeOf(ten.error()), "plugin.internal");
  EXPECT_NE(detailOf(ten.error()).find("stopped after 10 redirects"), std::string::npos) << detailOf(ten.error());
  EXPECT_EQ(detailOf(ten.error()).rfind("GET " + server.URL("/hop/1") + " failed: ", 0), 0u);
}

TEST(RemoteFetch, ABodyPastTheBoundIsRefused) {
  ScriptedHTTP server;
  server.Answer("/big.vizediraz",
                {200, std::string(kPackageMediaType), "", std::string(kMaxDownloadBytes + 1, 'z'), true});
  auto got = fetchBytes(server.URL("/big.vizediraz"), kPackageMediaType);
  ASSERT_FALSE(got);
  EXPECT_EQ(codeOf(got.error()), "plugin.archive_too_large");
  EXPECT_EQ(detailOf(got.error()), "download exceeds upload limit");
}

TEST(RemoteGuard, PlainHTTPReachesOnlyLoopback) {
  ScriptedHTTP server;
  Seam seam;
  seam.port = server.Port();
  seam.names["lan.test"] = {"192.168.1.20"};
  seam.names["sneaky.test"] = {"127.0.0.1"};
  seam.Install();
  server.Answer("/to-lan", {302, "text/plain", "http://192.168.1.20/pkg.vizediraz", ""});
  server.Answer("/ok", {200, "application/json", "", "{}"});

  for (std::string url : {std::string("http://10.0.0.1/pkg.vizediraz"), std::string("http://lan.test/x"),
                          std::string("http://sneaky.test/x"), server.URL("/to-lan")}) {
    auto got = fetchBytes(url, "");
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(codeOf(got.error()), "plugin.invalid_input") << url;
    EXPECT_EQ(detailOf(got.error()), "plain http is allowed only to loopback; use https");
  }
  // Only the loopback server itself was ever dialled (for the redirect's first hop).
  EXPECT_EQ(seam.dials.load(), 1);
  ASSERT_TRUE(fetchBytes("http://[::1]:" + server.Port() + "/ok", ""));
}

TEST(RemoteGuard, HTTPSReachesOnlyPublicAddressesJudgedOneByOne) {
  ScriptedHTTP server;
  Seam seam;
  seam.port = server.Port();
  seam.names["metadata.test"] = {"169.254.169.254"};
  seam.names["split.test"] = {"93.184.216.34", "10.1.2.3"};
  seam.names["home.test"] = {"::1"};
  seam.names["ula.test"] = {"fd00::1"};
  seam.names["mapped.test"] = {"::ffff:192.168.0.1"};
  seam.Install();
  server.Answer("/to-private", {301, "text/plain", "https://metadata.test/latest", ""});

  struct Case {
    std::string url, address, refused_url;
  } cases[] = {
      {"https://metadata.test/latest", "169.254.169.254", "https://metadata.test/latest"},
      {"https://split.test/pkg.vizediraz", "10.1.2.3", "https://split.test/pkg.vizediraz"},
      {"https://home.test/x", "::1", "https://home.test/x"},
      {"https://ula.test/x", "fd00::1", "https://ula.test/x"},
      {"https://mapped.test/x", "::ffff:192.168.0.1", "https://mapped.test/x"},
      {"https://0.0.0.0/x", "0.0.0.0", "https://0.0.0.0/x"},
      {"https://224.0.0.1/x", "224.0.0.1", "https://224.0.0.1/x"},
      {server.URL("/to-private"), "169.254.169.254", "https://metadata.test/latest"},
  };
  for (const Case& c : cases) {
    auto got = fetchBytes(c.url, "");
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(codeOf(got.error()), "plugin.forbidden") << c.url;
    EXPECT_EQ(detailOf(got.error()), "GET " + c.refused_url + ": address " + c.address + " is not public");
  }
  // Refused before dialling: only the redirecting loopback hop connected.
  EXPECT_EQ(seam.dials.load(), 1);
}

// Every address the one public-only table refuses is refused as a redirect's target,
// judged at that hop against its own URL, before it is dialled.
TEST(RemoteGuard, ARedirectIntoAnyRefusedAddressIsRefusedAtThatHop) {
  ScriptedHTTP server;
  Seam seam;
  seam.port = server.Port();
  std::vector<std::string> refused;
  for (const auto& c : zar::testing::PublicAddressTable()) {
    if (c.is_public || !net::IP::Parse(c.ip)) continue;
    const std::string name = "hole-" + std::to_string(refused.size()) + ".test";
    seam.names[name] = {c.ip};
    server.Answer("/to-" + name, {302, "text/plain", "https://" + name + "/pkg.vizediraz", ""});
    refused.push_back(c.ip);
  }
  seam.Install();
  for (size_t i = 0; i < refused.size(); ++i) {
    const std::string name = "hole-" + std::to_string(i) + ".test";
    auto got = fetchBytes(server.URL("/to-" + name), "");
    ASSERT_FALSE(got) << refused[i];
    EXPECT_EQ(codeOf(got.error()), "plugin.forbidden") << refused[i];
    EXPECT_EQ(detailOf(got.error()), "GET https://" + name + "/pkg.vizediraz: address " + refused[i] + " is not public");
  }
  // Only the redirecting loopback hops connected.
  EXPECT_EQ(seam.dials.load(), static_cast<int>(refused.size()));
}

// The seam lives in a library the program never links: the built executable holds no
// code that could change what the guard sees.
TEST(RemoteGuard, TheProgramCannotInstallTheSeam) {
  const std::string nm = std::string("nm -C '") + ZAR_BIN + "' 2>/dev/null";
  FILE* p = ::popen(nm.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string symbols;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) symbols.append(buf, n);
  ::pclose(p);
  if (symbols.find("zar::net::Get") == std::string::npos) GTEST_SKIP() << "the executable's symbols are not readable";
  EXPECT_EQ(symbols.find("zar::net::testseam::"), std::string::npos);
}

std::string sidecarJSON(std::string archive_digest, std::string artifact_member) {
  return R"({"schema":"zar.plugin.release/v1","id":"acme.echo","version":"1.0.0","tag":"v1.0.0",)"
         R"("content_digest":"sha256:)" + std::string(64, 'c') + R"(","archive_digest":)" + archive_digest +
         artifact_member + R"(,"media_type":"application/vnd.zar.plugin+zip","published_at":"2026-12-17T09:00:00Z"})";
}

TEST(RemoteSource, ASidecarNamesItsPackageBesideItAndItsDigest) {
  ScriptedHTTP server;
  const std::string package = "PK\x05\x06 pretend package";
  const std::string digest = archiveDigest(package);
  std::string upper = digest;
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  server.Answer("/rel/plugin.vizediraz", {200, std::string(kPackageMediaType), "", package});
  server.Answer("/other/named.vizediraz", {200, std::nullopt, "", package});
  server.Answer("/rel/wrongtype.vizediraz", {200, "text/html", "", package});

  struct Case {
    std::string name, sidecar, error;
  } cases[] = {
      {"no artifact, digest in capitals with blanks", sidecarJSON("\"  " + upper + " \"", ""), ""},
      {"artifact in another folder", sidecarJSON("\"" + digest + "\"", R"(,"artifact":"../other/named.vizediraz")"),
       ""},
      {"digest of other bytes", sidecarJSON("\"sha256:" + std::string(64, '0') + "\"", ""),
       "plugin.member_tampered: archive digest mismatch"},
      {"package served as a page", sidecarJSON("\"" + digest + "\"", R"(,"artifact":"wrongtype.vizediraz")"),
       "plugin.bad_archive"},
      {"no archive digest", sidecarJSON("\"\"", ""),
       "plugin.invalid_input: plugin: release.json: missing archive_digest"},
      {"other schema", R"({"schema":"zar.plugin.release/v2","archive_digest":"x"})",
       "plugin.invalid_input: plugin: release.json: unsupported schema \"zar.plugin.release/v2\""},
      {"not JSON", "{nope", "plugin.invalid_input: plugin: release.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Answer("/rel/release.json", {200, "application/json; charset=utf-8", "", c.sidecar});
    auto got = FetchPluginSource(server.URL("/rel/release.json?token=abc"));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, package);
      // The sidecar's query rides along to the package.
      EXPECT_EQ(server.Seen().back().RawQuery, "token=abc");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
    }
  }
}

// An ordinary static server (Python's, on a loopback port) serves a package as
// octet-stream: a package and its sidecar install from it.
TEST(RemoteSource, AnOrdinaryStaticServerServesAPackage) {
  zar::testing::TempDir dir;
  const std::string package = "PK\x05\x06 pretend package";
  dir.Write("site/plugin.vizediraz", package);
  dir.Write("site/other.vizediraz", package);
  dir.Write("site/page.html", "<p>no package</p>");
  dir.Write("site/release.json", sidecarJSON("\"" + archiveDigest(package) + "\"", ""));
  platform::SpawnOptions opts;
  opts.argv = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.Path("site")};
  opts.env = platform::CurrentEnvironment();
  opts.std_out = platform::Stdio::File(dir.Path("server.out"));
  opts.std_err = platform::Stdio::Null();
  auto server = platform::Spawn(std::move(opts));
  ASSERT_TRUE(server) << server.error().Message();
  std::string port;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       port.empty() && std::chrono::steady_clock::now() < until;) {
    std::string said = zar::testing::ReadFile(dir.Path("server.out"));
    if (size_t at = said.find(" port "); at != std::string::npos) {
      size_t end = said.find_first_not_of("0123456789", at + 6);
      if (end != std::string::npos && end > at + 6) port = said.substr(at + 6, end - at - 6);
    }
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(port.empty()) << "the static server did not start";
  const std::string base = "http://127.0.0.1:" + port + "/";
  auto direct = FetchPluginSource(base + "other.vizediraz");
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(*direct, package);
  auto by_sidecar = FetchPluginSource(base + "release.json");
  ASSERT_TRUE(by_sidecar) << by_sidecar.error().Message();
  EXPECT_EQ(*by_sidecar, package);
  auto page = fetchBytes(base + "page.html", kPackageMediaType);
  ASSERT_FALSE(page);
  EXPECT_EQ(codeOf(page.error()), "plugin.bad_archive");
  (void)server->Terminate(std::chrono::seconds(5));
}

TEST(RemoteSource, SourceURLsAreCheckedBeforeAnyDownload) {
  ScriptedHTTP server;
  const std::string package = "direct package bytes";
  server.Answer("/pkg/Plugin.VIZEDIRAZ", {200, std::string(kPackageMediaType), "", package});
  auto direct = FetchPluginSource(server.URL("/pkg/Plugin.VIZEDIRAZ"));
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(*direct, package);

  auto missing = FetchPluginSource(server.URL("/gone/release.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "plugin.release_not_found");
  EXPECT_EQ(detailOf(missing.error()), "GET " + server.URL("/gone/release.json") + ": Not Found");

  const size_t requests = server.Seen().size();
  struct Case {
    std::string url, error;
  } cases[] = {
      {"", "plugin: missing source"},
      {"HTTP://127.0.0.1/x.vizediraz", "plugin: remote install requires http(s) URL"},
      {"ftp://127.0.0.1/x.vizediraz", "plugin: remote install requires http(s) URL"},
      {" http://127.0.0.1/x.vizediraz", "plugin: remote install requires http(s) URL"},
      {server.URL("/pkg/plugin.zip"), "plugin: URL must end in .vizediraz or release.json"},
  };
  for (const Case& c : cases) {
    auto got = FetchPluginSource(c.url);
    ASSERT_FALSE(got) << c.url;
    // The user's mistake, told with its own text.
    EXPECT_EQ(codeOf(got.error()), "plugin.invalid_input") << c.url;
    EXPECT_EQ(detailOf(got.error()), c.error) << c.url;
  }
  EXPECT_EQ(server.Seen().size(), requests);
}

}  // namespace
}  // namespace fetch_test
}  // namespace zar::plugins::remote
