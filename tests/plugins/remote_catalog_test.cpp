// The plugin catalogue: fetched from a real loopback server (and once over TLS from a
// server standing in for a public host), checked entry by entry, and filtered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/scripted_http.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "net/testseam/testseam.h"
#include "platform/process.h"
#include "plugincontract/problem/problem.h"
#include "plugins/remote/catalog.h"

namespace zar::plugins::remote {
namespace catalog_test {
namespace {

using testing::ScriptedHTTP;

std::string codeOf(const Error& e) {
  const auto* issue = e.As<plugincontract::PackageIssue>();
  return issue ? issue->Code : "";
}

std::string entryJSON(std::string id, std::string extra = "") {
  return R"({"id":")" + id + R"(","name":"Echo )" + id + R"(","version":"1.0.0","description":"Says it back",)" +
         R"("release_url":"https://plugins.example/)" + id + R"(/release.json")" + extra + "}";
}

std::string catalogJSON(std::vector<std::string> entries, std::string head = "") {
  std::string out =
      R"({"schema":"zar.plugin.catalog/v1",)" + head + R"("updated_at":"2026-12-17T09:00:00Z","plugins":[)";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

TEST(RemoteCatalog, FetchedCatalogueIsCheckedAndBoundedAtOneMebibyte) {
  ScriptedHTTP server;
  const std::string doc = catalogJSON({entryJSON("acme.one"), entryJSON("acme.two", R"(,"tagline":"Two")")});
  auto padded = [&](size_t size) { return doc + std::string(size - doc.size(), ' '); };
  server.Answer("/exact.json", {200, "application/json; charset=utf-8", "", padded(kMaxCatalogBytes)});
  server.Answer("/over.json", {200, "application/json", "", padded(kMaxCatalogBytes + 1)});
  // A plain-http release of a public host passes the catalogue; only its fetch refuses it.
  server.Answer("/plain.json", {200, "application/json", "", catalogJSON({entryJSON("acme.one", "").replace(
                                                                 entryJSON("acme.one").find("https"), 5, "http")})});

  auto exact = FetchCatalog("  " + server.URL("/exact.json") + " ");
  ASSERT_TRUE(exact) << exact.error().Message();
  ASSERT_TRUE(exact->Plugins);
  ASSERT_EQ(exact->Plugins->size(), 2u);
  EXPECT_EQ((*exact->Plugins)[1].Tagline, "Two");

  auto over = FetchCatalog(server.URL("/over.json"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "plugin.invalid_input: plugin: catalog exceeds size limit");

  auto plain = FetchCatalog(server.URL("/plain.json"));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ((*plain->Plugins)[0].ReleaseURL, "http://plugins.example/acme.one/release.json");

  struct Case {
    std::string url, error;
  } cases[] = {
      {"", "plugin: missing catalog URL"},
      {"ftp://127.0.0.1/catalog.json", "plugin: catalog URL must be http(s)"},
      {"mailto:ops@example.com", "plugin: catalog URL must be http(s)"},
  };
  for (const Case& c : cases) {
    auto got = FetchCatalog(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().Message(), "plugin.invalid_input: " + c.error);
  }
  // The scheme is lowered by parsing, so capitals pass.
  EXPECT_TRUE(FetchCatalog("HTTP://" + server.Base().substr(7) + "/exact.json"));
  auto missing = FetchCatalog(server.URL("/none.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(codeOf(missing.error()), "plugin.release_not_found");
}

TEST(RemoteCatalog, ChecksReportTheFirstFailure) {
  const std::string digest64 = "sha256:" + std::string(32, 'a') + std::string(32, 'F');
  struct Case {
    std::string name, doc, error;
  } cases[] = {
      {"empty list", catalogJSON({}), ""},
      {"v1.1", R"({"schema":"zar.plugin.catalog/v1.1","updated_at":"2026-12-17T09:00:00+01:00","plugins":[]})", ""},
      {"digest in capitals, capital scheme",
       catalogJSON({entryJSON("a", R"(,"content_digest":")" + digest64 + R"(")")
                        .replace(entryJSON("a").find("https"), 5, "HTTPS")}),
       ""},
      {"schema", R"({"schema":"zar.plugin.catalog/v2","updated_at":"x","plugins":[]})",
       "plugin: catalog: unsupported schema \"zar.plugin.catalog/v2\""},
      {"blank updated_at", R"({"schema":"zar.plugin.catalog/v1","updated_at":"  ","plugins":[]})",
       "plugin: catalog: missing updated_at"},
      {"untrimmed updated_at",
       R"({"schema":"zar.plugin.catalog/v1","updated_at":" 2026-12-17T09:00:00Z","plugins":[]})",
       "plugin: catalog: updated_at must be RFC3339"},
      {"no plugins", R"({"schema":"zar.plugin.catalog/v1","updated_at":"2026-12-17T09:00:00Z"})",
       "plugin: catalog: missing plugins array"},
      {"null plugins", R"({"schema":"zar.plugin.catalog/v1","updated_at":"2026-12-17T09:00:00Z","plugins":null})",
       "plugin: catalog: missing plugins array"},
      {"third without description",
       catalogJSON({entryJSON("a"), entryJSON("b"),
                    R"({"id":"c","name":"C","version":"1","release_url":"https://h/release.json"})"}),
       "plugin: catalog.plugins[2]: missing description"},
      {"duplicate", catalogJSON({entryJSON("a"), entryJSON("b"), entryJSON("a")}),
       "plugin: catalog: duplicate id \"a\""},
      {"blank name", catalogJSON({R"({"id":"a","name":" ","version":"1","description":"d"})"}),
       "plugin: catalog.plugins[0]: missing name"},
      {"no release", catalogJSON({R"({"id":"a","name":"A","version":"1","description":"d"})"}),
       "plugin: catalog.plugins[0]: missing release_url"},
      {"ftp release",
       catalogJSON({R"({"id":"a","name":"A","version":"1","description":"d","release_url":"ftp://h/release.json"})"}),
       "plugin: catalog.plugins[0]: release_url must be http(s)"},
      {"release not a sidecar",
       catalogJSON({R"({"id":"a","name":"A","version":"1","description":"d",)"
                    R"("release_url":"https://h/a.vizediraz?x=release.json"})"}),
       "plugin: catalog.plugins[0]: release_url must end in release.json"},
      {"63 digits", catalogJSON({entryJSON("a", R"(,"content_digest":"sha256:)" + std::string(63, 'a') + R"(")")}),
       "plugin: catalog.plugins[0]: content_digest must be sha256: plus 64 hex digits"},
      {"no prefix", catalogJSON({entryJSON("a", R"(,"content_digest":"md5:abc")")}),
       "plugin: catalog.plugins[0]: content_digest must start with sha256:"},
      {"not hex", catalogJSON({entryJSON("a", R"(,"content_digest":"sha256:)" + std::string(63, 'a') + R"(g")")}),
       "plugin: catalog.plugins[0]: content_digest must be hex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catalog catalog;
    ASSERT_TRUE(json::Decode(c.doc, catalog));
    auto st = validateCatalog(catalog);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_EQ(codeOf(st.error()), "");
    }
  }
}

TEST(RemoteCatalog, FilterMatchesIdExactlyAndTextWithoutCase) {
  Catalog catalog;
  ASSERT_TRUE(json::Decode(catalogJSON({entryJSON("acme.echo", R"(,"tagline":"a friendly parrot")"),
                                        entryJSON("acme.Other", R"(,"publisher_name":"Parrot Inc")"),
                                        entryJSON("acme.third")},
                                       R"("title":"Acme",)"),
                           catalog));
  auto ids = [](const Catalog& c) {
    std::vector<std::string> out;
    for (const auto& e : *c.Plugins) out.push_back(e.ID);
    return out;
  };
  struct Case {
    std::string id, query;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"acme.echo", "acme.Other", "acme.third"}},
      {"", "PARROT", {"acme.echo"}},  // the tagline, not the publisher
      {"acme.other", "", {}},
      {" acme.Other ", "", {"acme.Other"}},
      {"acme.echo", "third", {}},
      {"", "1.0.0", {}},  // versions are not searched
      {"", "ECHO ACME.THIRD", {"acme.third"}},  // its name
  };
  for (const Case& c : cases) {
    Catalog got = FilterCatalog(c.id, c.query, catalog);
    ASSERT_TRUE(got.Plugins) << c.id << "/" << c.query;
    EXPECT_EQ(ids(got), c.want) << c.id << "/" << c.query;
    EXPECT_EQ(got.Title, "Acme");
  }
  // Written back in the catalogue's own order, empty optional members left out.
  auto written = json::Encode(FilterCatalog("acme.echo", "", catalog));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written,
            R"({"schema":"zar.plugin.catalog/v1","title":"Acme","updated_at":"2026-12-17T09:00:00Z","plugins":[)"
            R"({"id":"acme.echo","name":"Echo acme.echo","version":"1.0.0","description":"Says it back",)"
            R"("tagline":"a friendly parrot","release_url":"https://plugins.example/acme.echo/release.json"}]})");
}

// An https server on 127.0.0.1 with a certificate for "public.test", serving one
// catalogue; the dial seam makes the name resolve to a public address and dials the
// server in its place.
constexpr std::string_view kTLSServer = R"(import http.server, os, ssl, sys
body = sys.argv[4].encode()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/hop"):
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:9/catalog.json")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(sys.argv[3] + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
srv.serve_forever()
)";

Result<int> dialPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return Fail("connect to the TLS test server failed");
  }
  return fd;
}

TEST(RemoteCatalog, HTTPSToAPublicHostStandInIsTrustedThroughTheSeamOnly) {
  testing::TempDir dir;
  const std::string cert = dir / "cert.pem", key = dir / "key.pem", port_file = dir / "port";
  const std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                          "/CN=public.test -addext subjectAltName=DNS:public.test -keyout '" +
                          key + "' -out '" + cert + "' 2>/dev/null";
  if (std::system(gen.c_str()) != 0) GTEST_SKIP() << "openssl could not make a test certificate";
  dir.Write("server.py", kTLSServer);
  platform::SpawnOptions opts;
  opts.argv = {"/usr/bin/python3", dir / "server.py", cert, key, port_file, catalogJSON({entryJSON("acme.tls")})};
  opts.env = {"PATH=/usr/bin:/bin"};
  opts.std_in = platform::Stdio::Null();
  opts.std_out = platform::Stdio::Null();
  auto child = platform::Spawn(opts);
  ASSERT_TRUE(child) << child.error().Message();
  int port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    if (auto text = base::ReadFileLimited(port_file, 64)) port = std::stoi(*text);
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_NE(port, 0) << "the TLS test server did not start";

  net::TestDialSeam seam;
  seam.Resolve = [](std::string_view host) -> Result<std::vector<std::string>> {
    if (host == "public.test") return std::vector<std::string>{"93.184.216.34"};
    if (host == "inside.test") return std::vector<std::string>{"127.0.0.1"};
    return Fail("no such host");
  };
  seam.Dial = [port](std::string_view, std::string_view) { return dialPort(port); };
  auto pem = base::ReadFileLimited(cert, 1 << 16);
  ASSERT_TRUE(pem);

  // Without the test's certificate the peer is not trusted.
  net::testseam::Install(seam);
  auto untrusted = FetchCatalog("https://public.test/catalog.json");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(codeOf(untrusted.error()), "plugin.internal");

  seam.TrustedPEM = *pem;
  net::testseam::Install(seam);
  auto got = FetchCatalog("https://public.test/catalog.json");
  EXPECT_TRUE(got) << got.error().Message();
  if (got) {
    EXPECT_EQ((*got->Plugins)[0].ID, "acme.tls");
  }
  auto inside = FetchCatalog("https://inside.test/catalog.json");
  ASSERT_FALSE(inside);
  EXPECT_EQ(codeOf(inside.error()), "plugin.forbidden");
  // A public server cannot send the fetch on to a plain http service on this machine.
  auto hop = FetchCatalog("https://public.test/hop");
  ASSERT_FALSE(hop);
  EXPECT_EQ(codeOf(hop.error()), "plugin.forbidden");
  EXPECT_NE(hop.error().Message().find("redirect from https to plain http refused"), std::string::npos)
      << hop.error().Message();
  net::testseam::Reset();
  (void)child->Terminate(std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace catalog_test
}  // namespace zar::plugins::remote
