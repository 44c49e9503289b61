// The HTTP client against a real server on 127.0.0.1: redirects handed back, bodies
// by length, chunked and until close, the body cap, the time limit and cancellation;
// and https against a real TLS server (openssl s_server) with certificate checks.
#include "net/client.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/tempdir.h"
#include "net/server.h"

namespace zar::net {
namespace {

using namespace std::chrono_literals;

// The system trust store also searches the folder named by SSL_CERT_DIR, at each
// verification, for certificates filed under their subject's hash; it reads the name
// when it is set up, on the first https request of the process, so it is set before
// main. The https test links this path to a folder of its own while it runs.
const std::string kTrustDir = [] {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zar-net-trust-" + std::to_string(::getpid());
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  return dir;
}();

TEST(URLParse, PartsAndRefusals) {
  auto u = ParseURL("HTTPS://user:pw@Example.com:8443/a%20b?x=1&y=2#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_TRUE(u->HasUser);
  EXPECT_EQ(u->User, "user:pw");
  EXPECT_EQ(u->Host, "Example.com:8443");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->RawPath, "/a%20b");
  EXPECT_EQ(u->RawQuery, "x=1&y=2");
  EXPECT_EQ(u->Fragment, "frag");
  EXPECT_EQ(u->String(), "https://user:pw@Example.com:8443/a%20b?x=1&y=2#frag");

  auto v6 = ParseURL("http://[::1]:7310/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "7310");
  auto opaque = ParseURL("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->Opaque, "someone@example.com");
  EXPECT_TRUE(opaque->Host.empty());

  for (const char* bad : {"http://host:80x/", "http://[::1/", "://nothing", "http://h/\x01", "http://h/%zz"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

std::string gzipped(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(URLResolve, ReferencesAgainstABase) {
  const URL base = *ParseURL("https://h.test/a/b/c?q=1#f");
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"d", "https://h.test/a/b/d"},
      {"../d", "https://h.test/a/d"},
      {"/x/./y/../z", "https://h.test/x/z"},
      {"//other.test/p", "https://other.test/p"},
      {"?n=2", "https://h.test/a/b/c?n=2"},
      {"#g", "https://h.test/a/b/c?q=1#g"},
      {"", "https://h.test/a/b/c?q=1#f"},
      {"http://x.test/../p", "http://x.test/p"},
      {"https://h.test:8443", "https://h.test:8443"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveReference(base, *ParseURL(c.ref)).String(), c.want) << c.ref;
}

// Every example of RFC 3986 section 5.4, normal and abnormal, against its base.
TEST(URLResolve, RFC3986Examples) {
  const URL base = *ParseURL("http://a/b/c/d;p?q");
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
      {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal.
      {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"}, {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"}, {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = ParseURL(ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(base.ResolveReference(*r).String(), want) << ref;
  }
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>([this](ResponseWriter& w, Request& r) { serve(w, r); });
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    base_ = "http://" + server_->Addr();
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    stopping_ = true;
    server_->Close();
  }

  void serve(ResponseWriter& w, Request& r) {
    if (r.Path == "/moved") return Redirect(w, r, "/target", 302);
    if (r.Path == "/headers") {
      (void)w.Write(r.Headers.Get("User-Agent") + "|" + r.Headers.Get("Accept") + "|" + r.Headers.Get("X-Probe"));
      return;
    }
    if (r.Path == "/echo") {
      auto body = r.ReadBody(1 << 20);
      std::string probes;
      for (const auto& v : r.Headers.Values("X-Probe")) probes += v + ";";
      (void)w.Write(r.Method + " " + r.Target + " len=" + r.Headers.Get("Content-Length") + " probes=" + probes +
                    " body=" + (body ? *body : "?"));
      return;
    }
    if (r.Path.starts_with("/gzip")) {
      w.Headers().Set("Content-Encoding", "gzip");
      if (r.Path == "/gzip/two") return (void)w.Write(gzipped("hello ") + gzipped("world"));
      if (r.Path == "/gzip/big") return (void)w.Write(gzipped(std::string(5000, 'x')));
      if (r.Path == "/gzip/cut") return (void)w.Write(gzipped("a body cut short").substr(0, 12));
      return (void)w.Write("not gzip at all");
    }
    if (r.Path == "/pause") {
      (void)w.Write("start");
      (void)w.Flush();
      std::this_thread::sleep_for(2500ms);
      return (void)w.Write(" end");
    }
    if (r.Path == "/hold") {
      (void)w.Write("start");
      (void)w.Flush();
      for (int i = 0; i < 250 && !stopping_; ++i) std::this_thread::sleep_for(20ms);
      return;
    }
    if (r.Path == "/target") ++target_hits_;
    if (r.Path == "/slow") {
      for (int i = 0; i < 250 && !stopping_; ++i) std::this_thread::sleep_for(20ms);
    }
    if (r.Path == "/chunked") {
      for (int i = 0; i < 4; ++i) {
        (void)w.Write(std::string(1000, static_cast<char>('a' + i)));
        (void)w.Flush();
      }
      return;
    }
    (void)w.Write(r.Path == "/big" ? std::string(5000, 'x') : "hello " + r.RawQuery);
  }

  std::unique_ptr<Server> server_;
  std::string base_;
  std::jthread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> target_hits_{0};
};

TEST_F(ClientTest, RedirectsAreAnswersAndBodiesAreCapped) {
  auto moved = Get(base::Context::Background(), base_ + "/moved");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->Status, 302);
  EXPECT_EQ(moved->Headers.Get("Location"), "/target");
  EXPECT_EQ(target_hits_, 0);

  auto plain = Get(base::Context::Background(), base_ + "/target?q=1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Status, 200);
  EXPECT_EQ(plain->Body, "hello q=1");
  EXPECT_EQ(plain->ContentLength, 9);

  FetchOptions small;
  small.MaxBody = 3000;
  auto chunked = Get(base::Context::Background(), base_ + "/chunked", small);
  ASSERT_TRUE(chunked) << chunked.error().Message();
  EXPECT_EQ(chunked->ContentLength, -1);
  EXPECT_TRUE(chunked->BodyExceeded);
  EXPECT_EQ(chunked->Body, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
  small.MaxBody = 4000;
  auto whole = Get(base::Context::Background(), base_ + "/chunked", small);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->BodyExceeded);
  EXPECT_EQ(whole->Body.size(), 4000u);

  small.MaxBody = 4999;
  auto big = Get(base::Context::Background(), base_ + "/big", small);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->BodyExceeded);
  EXPECT_EQ(big->Body.size(), 4999u);

  FetchOptions skip;
  skip.WantBody = [](int, int64_t length) { return length < 100; };
  auto skipped = Get(base::Context::Background(), base_ + "/big", skip);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->ContentLength, 5000);
  EXPECT_TRUE(skipped->Body.empty());
}

TEST_F(ClientTest, RequestHeadersAndTheDialCheck) {
  auto plain = Get(base::Context::Background(), base_ + "/headers");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Body, "zar|*/*|");

  FetchOptions opts;
  opts.Headers.Set("User-Agent", "probe/1");
  opts.Headers.Add("X-Probe", "a");
  std::vector<std::string> asked;
  opts.Check = [&](std::string_view host, std::string_view ip) -> Status {
    asked.push_back(std::string(host) + "=" + std::string(ip));
    return {};
  };
  auto sent = Get(base::Context::Background(), base_ + "/headers", opts);
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->Body, "probe/1|*/*|a");
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1=127.0.0.1"});

  // A refusal is the request's error, unchanged, and nothing is sent.
  static const Sentinel refused{"address refused"};
  opts.Check = [](std::string_view, std::string_view) -> Status { return Fail(refused); };
  auto denied = Get(base::Context::Background(), base_ + "/target", opts);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Is(refused));
  EXPECT_EQ(target_hits_, 0);

  // Line breaks never reach the wire (the header turns them into spaces); a NUL, or a
  // colon in a name, refuses the request.
  FetchOptions broken;
  broken.Headers.Set("X-Probe", "a\r\nX-Injected: 1");
  auto stripped = Get(base::Context::Background(), base_ + "/headers", broken);
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->Body, "zar|*/*|a  X-Injected: 1");
  for (auto [name, value] : {std::pair{"X-Probe", std::string("a\0b", 3)}, std::pair{"X:Colon", std::string("v")}}) {
    FetchOptions bad;
    bad.Headers.Set(name, value);
    EXPECT_FALSE(Get(base::Context::Background(), base_ + "/target", bad)) << name;
  }
  EXPECT_EQ(target_hits_, 0);
}

// Any method with its body, repeated header names, the target byte for byte, a HEAD
// answer without body and a redirect handed back.
TEST_F(ClientTest, DoSendsMethodBodyHeadersAndTargetAsWritten) {
  const auto ctx = base::Context::Background();
  FetchOptions opts;
  opts.Headers.Add("X-Probe", "a");
  opts.Headers.Add("X-Probe", "b");
  opts.Headers.Set("Content-Length", "999");
  auto put = Do(ctx, "PUT", base_ + "/echo?b=%2F&a=1&b=2", "chunk", opts);
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->Body, "PUT /echo?b=%2F&a=1&b=2 len=5 probes=a;b; body=chunk");

  struct Case {
    const char* method;
    const char* want;
  };
  for (const Case& c : {Case{"POST", "POST /echo len=0 probes= body="}, Case{"DELETE", "DELETE /echo len= probes= body="},
                        Case{"PATCH", "PATCH /echo len=0 probes= body="}}) {
    auto got = Do(ctx, c.method, base_ + "/echo", "");
    ASSERT_TRUE(got) << c.method << ": " << got.error().Message();
    EXPECT_EQ(got->Body, c.want);
  }

  // The answer declares a length; HEAD must not wait for bytes that never come.
  FetchOptions quick;
  quick.Timeout = 2s;
  auto head = Do(ctx, "HEAD", base_ + "/big", "", quick);
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->ContentLength, 5000);
  EXPECT_TRUE(head->Body.empty());

  auto moved = Do(ctx, "POST", base_ + "/moved", "x");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Status, 302);
  EXPECT_EQ(target_hits_, 0);

  for (const char* bad : {"", "GET X", "P\nUT"}) EXPECT_FALSE(Do(ctx, bad, base_ + "/target", "")) << bad;
  EXPECT_EQ(target_hits_, 0);
}

TEST_F(ClientTest, TimeLimitCancellationAndTransportFailures) {
  FetchOptions quick;
  quick.Timeout = 200ms;
  auto slow = Get(base::Context::Background(), base_ + "/slow", quick);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Message().find("deadline exceeded") != std::string::npos) << slow.error().Message();

  auto cancel = base::WithCancel(base::Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto canceled = Get(cancel.ctx, base_ + "/slow");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled)) << canceled.error().Message();

  // TLS against a server that speaks plain HTTP fails the handshake.
  EXPECT_FALSE(Get(base::Context::Background(), "https://" + server_->Addr() + "/target", quick));
  EXPECT_FALSE(Get(base::Context::Background(), "ftp://" + server_->Addr() + "/"));
  EXPECT_FALSE(Get(base::Context::Background(), "http:///nohost"));
}

// A gzip coding the client asked for is decoded and counted decoded; one it did not ask
// for is the caller's.
TEST_F(ClientTest, GzipAnswersAreDecodedWhenAskedFor) {
  FetchOptions gz;
  gz.DecodeGzip = true;
  auto two = Get(base::Context::Background(), base_ + "/gzip/two", gz);
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(two->Body, "hello world");
  EXPECT_EQ(two->ContentLength, -1);
  EXPECT_FALSE(two->Headers.Has("Content-Encoding"));
  EXPECT_FALSE(two->Headers.Has("Content-Length"));

  gz.MaxBody = 3000;
  auto big = Get(base::Context::Background(), base_ + "/gzip/big", gz);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_TRUE(big->BodyExceeded);
  EXPECT_EQ(big->Body, std::string(3000, 'x'));

  for (const char* broken : {"/gzip/cut", "/gzip/bad"}) {
    EXPECT_FALSE(Get(base::Context::Background(), base_ + broken, gz)) << broken;
  }
  // Not asked: the coded bytes as they came.
  auto raw = Get(base::Context::Background(), base_ + "/gzip/two");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(raw->Body, gzipped("hello ") + gzipped("world"));
}

// Requests that share a limit take turns per host: the next one connects once the
// answer before it is closed or read to its end, and waits no longer than its own time.
TEST_F(ClientTest, StreamedAnswersHoldTheirHostUntilDone) {
  FetchOptions opts;
  opts.HostLimit = std::make_shared<HostConnLimit>(1);
  auto held = Open(base::Context::Background(), "GET", base_ + "/hold", "", opts);
  ASSERT_TRUE(held) << held.error().Message();
  char buf[16];
  auto first = (*held)->Read(buf, sizeof buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "start");

  FetchOptions waiting = opts;
  waiting.Timeout = 300ms;
  auto blocked = Get(base::Context::Background(), base_ + "/target", waiting);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().find("deadline exceeded") != std::string::npos) << blocked.error().Message();
  EXPECT_EQ(target_hits_, 0);
  EXPECT_TRUE(Get(base::Context::Background(), base_ + "/target", FetchOptions{}));  // no limit shared

  // From here a request that still had to wait would fail after its five seconds.
  (*held)->Close();
  EXPECT_FALSE((*held)->Read(buf, sizeof buf));
  EXPECT_TRUE(Get(base::Context::Background(), base_ + "/target", opts));

  auto whole = Open(base::Context::Background(), "GET", base_ + "/big", "", opts);
  ASSERT_TRUE(whole);
  std::string body;
  for (;;) {
    auto n = (*whole)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    body.append(buf, *n);
  }
  EXPECT_EQ(body.size(), 5000u);
  EXPECT_TRUE(Get(base::Context::Background(), base_ + "/target", opts));
  EXPECT_EQ(target_hits_, 3);
}

TEST_F(ClientTest, HeaderTimeLimitIsItsOwn) {
  FetchOptions opts;
  opts.Timeout = 10s;
  opts.HeaderTimeout = 300ms;
  auto slow = Get(base::Context::Background(), base_ + "/slow", opts);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(), "net/http: timeout awaiting response headers");
  // Once the header is in, the body has the whole exchange's time.
  opts.HeaderTimeout = 2s;
  auto held = Open(base::Context::Background(), "GET", base_ + "/pause", "", opts);
  ASSERT_TRUE(held) << held.error().Message();
  char buf[16];
  std::string body;
  for (;;) {
    auto n = (*held)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    body.append(buf, *n);
  }
  EXPECT_EQ(body, "start end");
}

// `openssl s_server` as nobody on a free loopback port, serving the files of a fresh
// folder over TLS with a throwaway self-signed certificate for "localhost" only.
class TLSPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);  // nobody reads the files
    // A subject of its own: the trust store keeps every certificate it has looked up.
    const std::string subject = "/CN=" + dir_.Path().substr(dir_.Path().rfind('/') + 1);
    ASSERT_EQ(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj " +
                  subject + " -addext subjectAltName=DNS:localhost -keyout key.pem -out cert.pem 2>/dev/null"),
              0);
    ASSERT_EQ(::chmod(dir_.Path("key.pem").c_str(), 0644), 0);
    std::string out = dir_ / "server.out";
    const char* argv[] = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "cert.pem",
                          "-key", "key.pem", "-WWW", nullptr};
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(dir_.Path().c_str()) != 0 ||
          ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(127);
      }
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    // "ACCEPT 127.0.0.1:<port>" once it listens.
    for (int i = 0; i < 250 && port_.empty(); ++i) {
      std::string text = zar::testing::ReadFile(out);
      size_t at = text.find("ACCEPT 127.0.0.1:");
      size_t end = at == std::string::npos ? at : text.find('\n', at);
      if (end != std::string::npos) {
        port_ = text.substr(at + 17, end - at - 17);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_FALSE(port_.empty()) << "s_server did not start: " << zar::testing::ReadFile(out);
  }
  void TearDown() override {
    ::unlink(kTrustDir.c_str());
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int run(const std::string& command) { return std::system(("cd " + dir_.Path() + " && " + command).c_str()); }

  // Files the server's certificate under its subject's hash in the trusted folder.
  void trustCertificate() {
    std::string hash;
    if (FILE* p = ::popen(("openssl x509 -hash -noout -in " + (dir_ / "cert.pem")).c_str(), "r")) {
      char buf[64] = "";
      if (std::fgets(buf, sizeof buf, p)) hash = buf;
      ::pclose(p);
    }
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    ASSERT_FALSE(hash.empty());
    dir_.Write("trust/" + hash + ".0", zar::testing::ReadFile(dir_ / "cert.pem"));
    ::unlink(kTrustDir.c_str());
    ASSERT_EQ(::symlink(dir_.Path("trust").c_str(), kTrustDir.c_str()), 0);
  }

  zar::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string port_;
};

TEST_F(TLSPeerTest, CertificateMustBeTrustedAndNameTheHost) {
  // Several TLS records, so the body arrives over many reads.
  const std::string body(200000, 'z');
  dir_.Write("big.txt", body);
  const std::string by_name = "https://localhost:" + port_ + "/big.txt";
  const std::string by_ip = "https://127.0.0.1:" + port_ + "/big.txt";

  auto untrusted = Get(base::Context::Background(), by_name);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Message(), "tls: failed to verify certificate: self-signed certificate");

  trustCertificate();
  auto trusted = Get(base::Context::Background(), by_name);
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(trusted->Status, 200);
  EXPECT_EQ(trusted->Body, body);

  // An IP address is checked as one: the certificate names only "localhost".
  auto wrong_host = Get(base::Context::Background(), by_ip);
  ASSERT_FALSE(wrong_host);
  EXPECT_EQ(wrong_host.error().Message(), "tls: failed to verify certificate: IP address mismatch");
}

}  // namespace
}  // namespace zar::net
