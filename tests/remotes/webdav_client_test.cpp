// The WebDAV client's sign-in: the Digest computation, the body snapshot, and the
// request sequences against a scripted loopback server and against apache2 with
// mod_dav, signed in with Digest and with Basic.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "apachepeer.h"
#include "base/hash.h"
#include "base/ids.h"
#include "net/server.h"
#include "remotes/transfer.h"
#include "remotes/webdav/webdav_client.h"

namespace zar::remotes {
namespace {

using davtest::kPass;
using davtest::kUser;

// One request as the scripted server saw it.
struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
  std::string body;
};

// A loopback server answering every request through script, with the requests seen.
class Scripted {
 public:
  explicit Scripted(std::function<void(net::ResponseWriter&, const Seen&, size_t n)> script)
      : script_(std::move(script)) {
    server_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) {
      Seen s{r.Method, r.Target, r.Headers.Get("Authorization"), r.ReadBody(1 << 20).value_or("")};
      size_t n;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
        n = seen_.size();
      }
      script_(w, s, n);
    });
    if (!server_->Listen("127.0.0.1:0")) std::abort();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Scripted() {
    server_->Close();
    thread_.join();
  }
  std::string URL(std::string_view path) const { return "http://" + server_->Addr() + std::string(path); }
  std::vector<Seen> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::function<void(net::ResponseWriter&, const Seen&, size_t n)> script_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

void challenge(net::ResponseWriter& w, const std::vector<std::string>& values) {
  for (const auto& v : values) w.Headers().Add("WWW-Authenticate", v);
  w.WriteHeader(401);
  (void)w.Write("sign in");
}

std::unique_ptr<WebDAVClient> client(std::string user = kUser, std::string pass = kPass) {
  auto c = NewWebDAVClient(user, pass);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// The parameters of an Authorization value, in order, as written.
std::vector<std::string> params(const std::string& auth) {
  std::vector<std::string> out;
  std::string rest = auth.substr(auth.find(' ') + 1);
  size_t at = 0;
  while (at <= rest.size()) {
    const size_t comma = rest.find(", ", at);
    out.push_back(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 2;
  }
  return out;
}

TEST(WebDAVDigest, ParsesChallengesAndComputesTheHeader) {
  auto p = parseAuthParams("Digest realm=\"a, b\", NONCE=\"n1\" ,qop=\"auth,auth-int\", bare, algorithm=MD5, nonce=n2");
  EXPECT_EQ(p["realm"], "a") << "commas inside quotes are not special";
  EXPECT_EQ(p["nonce"], "n2") << "a later parameter replaces an earlier one";
  EXPECT_EQ(p["qop"], "auth");
  EXPECT_EQ(p["algorithm"], "MD5");
  EXPECT_FALSE(p.contains("bare"));
  EXPECT_EQ(md5hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  const std::string r = randomHex(8).value();
  EXPECT_TRUE(std::regex_match(r, std::regex("[0-9a-f]{16}"))) << r;

  // The example exchange of RFC 2617 (section 3.5), with its
  // client nonce replaced by the one this header draws.
  const std::string ch = "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                         "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  const std::string h = digestAuth("Mufasa", "Circle Of Life", "GET", "/dir/index.html", ch).value();
  const auto ps = params(h);
  ASSERT_EQ(ps.size(), 9u) << h;
  const std::string cnonce = ps[7].substr(8, 16);
  const std::string ha1 = md5hex("Mufasa:testrealm@host.com:Circle Of Life");
  EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");
  const std::string want = md5hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:" + cnonce + ":auth:" +
                                  md5hex("GET:/dir/index.html"));
  EXPECT_EQ(ps, (std::vector<std::string>{"username=\"Mufasa\"", "realm=\"testrealm@host.com\"",
                                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"", "uri=\"/dir/index.html\"",
                                          "response=\"" + want + "\"", "qop=auth", "nc=00000001",
                                          "cnonce=\"" + cnonce + "\"", "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""}));
  EXPECT_TRUE(h.starts_with("Digest username="));

  auto none = digestAuth("u", "p", "GET", "/", "Digest realm=\"r\", nonce=\"\"");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "webdav: digest challenge missing nonce");
}

TEST(WebDAVBody, SnapshotsAFileFromWhereItStandsAndHoldsOthers) {
  testing::TempDir dir("zar-webdav-body-");
  dir.Write("f", "0123456789abcdef");
  auto file = FileReader::Open(dir / "f");
  ASSERT_TRUE(file);
  char skip[4];
  ASSERT_EQ(file->Read(skip, 4).value(), 4u);
  auto snap = snapshotBody(&*file, 6);
  ASSERT_TRUE(snap && *snap);
  auto drain = [](net::TransferBody& b) {
    std::string out;
    char buf[3];
    for (;;) {
      const size_t n = b.Read(buf, sizeof buf).value();
      if (n == 0) return out;
      out.append(buf, n);
    }
  };
  EXPECT_EQ(drain(**snap), "456789");
  ASSERT_TRUE(rewindBody(snap->get()));
  EXPECT_EQ(drain(**snap), "456789") << "again from the same offset";
  EXPECT_EQ(file->Tell().value(), 4) << "the file itself was not moved";

  struct Once : Reader {
    std::string_view rest = "streamed";
    Result<size_t> Read(char* out, size_t n) override {
      const size_t k = std::min(n, rest.size());
      std::memcpy(out, rest.data(), k);
      rest.remove_prefix(k);
      return k;
    }
  } once;
  auto held = snapshotBody(&once, 0);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->Size(), 8) << "the length is what was read";
  EXPECT_EQ(drain(**held), "streamed");
  ASSERT_TRUE(rewindBody(held->get()));
  EXPECT_EQ(drain(**held), "streamed");
  EXPECT_EQ(snapshotBody(nullptr, 5).value(), nullptr);
  EXPECT_TRUE(rewindBody(nullptr));
}

TEST(WebDAVBody, AHashingReaderAtItsStartIsReadInOrderSoItsDigestIsOfWhatWasSent) {
  testing::TempDir dir("zar-webdav-body-");
  const std::string text(3 << 20, 'q');
  dir.Write("f", text);
  // As a transfer does: it stops asking once it has the declared length.
  auto drain = [&](net::TransferBody& b) {
    std::string out;
    char buf[65536];
    while (out.size() < text.size()) {
      const size_t n = b.Read(buf, std::min(sizeof buf, text.size() - out.size())).value();
      if (n == 0) break;
      out.append(buf, n);
    }
    return out;
  };
  for (const bool ahead : {false, true}) {
    auto file = FileReader::Open(dir / "f");
    ASSERT_TRUE(file);
    std::unique_ptr<Reader> reader;
    if (ahead) reader = std::make_unique<HashAheadReader>(*file);
    else reader = std::make_unique<MD5Reader>(*file);
    auto snap = snapshotBody(reader.get(), static_cast<int64_t>(text.size()));
    ASSERT_TRUE(snap && *snap);
    // Sent twice, as a signed-in retry does: the digest is of the second whole pass.
    EXPECT_EQ(drain(**snap).size(), text.size());
    ASSERT_TRUE(rewindBody(snap->get()));
    EXPECT_EQ(drain(**snap), text);
    auto* digest = dynamic_cast<SentDigest*>(reader.get());
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(digest->SentMD5(static_cast<int64_t>(text.size())), base::Md5Hex(text)) << "ahead " << ahead;
  }
}

TEST(WebDAVScripted, DigestWithoutQopAndWithAnotherAlgorithm) {
  struct Case {
    std::string challenge;
    bool qop;
    std::string algorithm;
  };
  for (const Case& c : {Case{"Digest realm=\"r\", nonce=\"n0\"", false, ""},
                        Case{"Digest realm=\"r\", nonce=\"n0\", qop=\"auth\", algorithm=SHA-256", true, "SHA-256"}}) {
    Scripted s([&](net::ResponseWriter& w, const Seen& seen, size_t) {
      if (seen.authorization.starts_with("Digest ")) {
        w.WriteHeader(204);
        return;
      }
      challenge(w, {c.challenge});
    });
    auto resp = client()->Do({}, WebDAVRequest{.Method = "PROPFIND", .URL = s.URL("/dav/a%20b?x=1")});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->Status, 204);
    auto all = s.All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].authorization, "") << "no credentials before the server asks";
    const auto ps = params(all[1].authorization);
    const std::string ha1 = md5hex(std::string(kUser) + ":r:" + kPass);
    const std::string ha2 = md5hex("PROPFIND:/dav/a%20b?x=1");
    if (!c.qop) {
      EXPECT_EQ(ps, (std::vector<std::string>{"username=\"sync\"", "realm=\"r\"", "nonce=\"n0\"",
                                              "uri=\"/dav/a%20b?x=1\"",
                                              "response=\"" + md5hex(ha1 + ":n0:" + ha2) + "\""}));
    } else {
      ASSERT_EQ(ps.size(), 9u) << all[1].authorization;
      const std::string cnonce = ps[7].substr(8, 16);
      EXPECT_EQ(ps[4], "response=\"" + md5hex(ha1 + ":n0:00000001:" + cnonce + ":auth:" + ha2) + "\"")
          << "MD5 whatever the algorithm named";
      EXPECT_EQ(ps[8], "algorithm=SHA-256");
    }
  }
}

TEST(WebDAVScripted, RefusedChallengesAreReturnedAsTheyCame) {
  Scripted empty([](net::ResponseWriter& w, const Seen&, size_t) { challenge(w, {"Digest realm=\"r\", nonce=\"\""}); });
  auto none = client()->Do({}, WebDAVRequest{.URL = empty.URL("/x")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "webdav: digest challenge missing nonce");
  EXPECT_EQ(empty.All().size(), 1u) << "no second request";

  Scripted twice([](net::ResponseWriter& w, const Seen&, size_t n) {
    challenge(w, {"Digest realm=\"r\", nonce=\"n" + std::to_string(n) + "\""});
  });
  auto again = client()->Do({}, WebDAVRequest{.URL = twice.URL("/x")});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Status, 401);
  EXPECT_EQ(again->Headers.Get("WWW-Authenticate"), "Digest realm=\"r\", nonce=\"n2\"");
  EXPECT_EQ(again->Body, "sign in");
  EXPECT_EQ(twice.All().size(), 2u) << "one retry only";

  Scripted other([](net::ResponseWriter& w, const Seen&, size_t) { challenge(w, {"Bearer realm=\"r\""}); });
  EXPECT_EQ(client()->Do({}, WebDAVRequest{.URL = other.URL("/x")})->Status, 401);
  EXPECT_EQ(other.All().size(), 1u);

  Scripted moved([&](net::ResponseWriter& w, const Seen&, size_t) {
    w.Headers().Set("Location", other.URL("/elsewhere"));
    w.WriteHeader(301);
  });
  EXPECT_EQ(client()->Do({}, WebDAVRequest{.URL = moved.URL("/x")})->Status, 301) << "no redirect is followed";
  EXPECT_EQ(other.All().size(), 1u);
}

// Basic goes only to an origin that asked for it: then at once, and once per request.
TEST(WebDAVScripted, BasicAfterTheChallengeOnlyToThatOrigin) {
  const std::string basic = "Basic " + base::Base64Encode(std::string(kUser) + ":" + kPass);
  auto script = [&](net::ResponseWriter& w, const Seen& seen, size_t) {
    if (seen.authorization == basic) {
      w.WriteHeader(seen.method == "PUT" ? 201 : 200);
      (void)w.Write(seen.body);
      return;
    }
    challenge(w, {"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"n\""});
  };
  Scripted s(script);
  Scripted elsewhere(script);
  auto c = client();
  BytesReader body("payload");
  auto put = c->Do({}, WebDAVRequest{.Method = "PUT", .URL = s.URL("/a"), .Body = &body, .BodySize = 7});
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->Status, 201);
  EXPECT_EQ(c->Do({}, WebDAVRequest{.URL = s.URL("/a")})->Status, 200);
  EXPECT_EQ(c->Do({}, WebDAVRequest{.URL = elsewhere.URL("/a")})->Status, 200);
  auto all = s.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].authorization, "");
  EXPECT_EQ(all[1].authorization, basic);
  EXPECT_EQ(all[1].body, "payload") << "the body sent again";
  EXPECT_EQ(all[2].authorization, basic) << "at once, once the origin asked";
  EXPECT_EQ(elsewhere.All()[0].authorization, "") << "another port is another origin";

  Scripted refusing([](net::ResponseWriter& w, const Seen&, size_t) { challenge(w, {"Basic realm=\"r\""}); });
  EXPECT_EQ(c->Do({}, WebDAVRequest{.URL = refusing.URL("/a")})->Status, 401);
  EXPECT_EQ(refusing.All().size(), 2u);
  EXPECT_EQ(client("", "")->Do({}, WebDAVRequest{.URL = refusing.URL("/b")})->Status, 401);
  EXPECT_EQ(refusing.All().size(), 3u) << "no user, no retry";
}

class WebDAVApacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!davtest::apacheAvailable()) GTEST_SKIP() << "apache2 or apache2-utils is missing (scripts/deps.sh)";
    auto started = peer_.Start();
    ASSERT_TRUE(started) << started.error().Message();
  }
  davtest::ApachePeer peer_;
};

// Records what each attempt sent and the answer it got, between the transport and the
// transfer layer.
struct Attempt {
  std::string authorization;
  std::string body;  // the bytes libcurl read for this attempt, from its last rewind
  int status = 0;
  std::string challenge;
};

TEST_F(WebDAVApacheTest, DigestPutOfAnOpenFileAndGet) {
  auto session = net::TransferSession::Open(webdavHTTPTransport());
  ASSERT_TRUE(session);
  std::vector<Attempt> attempts;
  digestTransport t(kUser, kPass, [&](const base::Context& ctx, const net::TransferRequest& r)
                                      -> Result<net::TransferResponse> {
    struct Capture : net::TransferBody {
      net::TransferBody* inner;
      std::string got;
      Result<size_t> Read(char* out, size_t n) override {
        const size_t k = ZAR_TRY(inner->Read(out, n));
        got.append(out, k);
        return k;
      }
      Status Rewind() override {
        got.clear();
        return inner->Rewind();
      }
    } capture;
    net::TransferRequest copy = r;
    if (r.Body != nullptr) {
      capture.inner = r.Body;
      copy.Body = &capture;
    }
    auto resp = (*session)->Do(ctx, copy);
    attempts.push_back({r.Headers.Get("Authorization"), capture.got, resp ? resp->Status : 0,
                        resp ? resp->Headers.Get("WWW-Authenticate") : ""});
    return resp;
  });

  testing::TempDir src("zar-webdav-src-");
  const std::string bytes = base::Sha256Raw("seed") + std::string(60000, 'x') + base::Sha256Raw("end");
  src.Write("f.bin", "HEADER--" + bytes);
  auto file = FileReader::Open(src / "f.bin");
  ASSERT_TRUE(file);
  char skip[8];
  ASSERT_EQ(file->Read(skip, 8).value(), 8u);
  auto put = t.RoundTrip({}, WebDAVRequest{.Method = "PUT", .URL = peer_.URL("/digest/f.bin"), .Body = &*file,
                                           .BodySize = static_cast<int64_t>(bytes.size())});
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->Status, 201) << put->Body;
  EXPECT_EQ(davtest::readText(peer_.Data("digest/f.bin")), bytes) << "stored as sent, from the file's offset";

  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].authorization, "");
  EXPECT_EQ(attempts[0].status, 401);
  EXPECT_TRUE(bytes.starts_with(attempts[0].body)) << "the first attempt sends the same bytes, as far as it got";
  EXPECT_EQ(attempts[1].body, bytes);
  const std::string& auth = attempts[1].authorization;
  EXPECT_TRUE(auth.starts_with("Digest username=\"sync\", realm=\"zar\", ")) << auth;
  EXPECT_NE(auth.find("uri=\"/digest/f.bin\""), std::string::npos) << auth;
  EXPECT_TRUE(std::regex_search(auth, std::regex("qop=auth, nc=00000001, cnonce=\"[0-9a-f]{16}\""))) << auth;
  const auto challenge = parseAuthParams(attempts[0].challenge);
  if (challenge.contains("opaque")) {
    EXPECT_NE(auth.find("opaque=\"" + challenge.at("opaque") + "\""), std::string::npos) << auth;
  }

  BytesSink sink;
  struct toSink : net::TransferSink {
    Sink& s;
    explicit toSink(Sink& s) : s(s) {}
    Status Write(std::string_view b) override { return s.Write(b); }
  } into(sink);
  auto got = t.RoundTrip({}, WebDAVRequest{.URL = peer_.URL("/digest/f.bin"), .Sink = &into});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Status, 200);
  EXPECT_EQ(sink.Bytes(), bytes);
  EXPECT_EQ(peer_.WaitRequests(4), (std::vector<std::string>{"PUT /digest/f.bin 401 -", "PUT /digest/f.bin 201 Digest",
                                                             "GET /digest/f.bin 401 -", "GET /digest/f.bin 200 Digest"}))
      << "Digest takes the extra round trip on every request";

  auto wrong = NewWebDAVClient(kUser, "wrong").value()->Do({}, WebDAVRequest{.URL = peer_.URL("/digest/f.bin")});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->Status, 401);
}

TEST_F(WebDAVApacheTest, BasicPutAndGet) {
  auto c = client();
  BytesReader body("basic body");
  auto put = c->Do({}, WebDAVRequest{.Method = "PUT", .URL = peer_.URL("/basic/a.txt"), .Body = &body, .BodySize = 10});
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->Status, 201) << put->Body;
  auto get = c->Do({}, WebDAVRequest{.URL = peer_.URL("/basic/a.txt")});
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(get->Status, 200);
  EXPECT_EQ(get->Body, "basic body");
  EXPECT_EQ(davtest::readText(peer_.Data("basic/a.txt")), "basic body");
  EXPECT_EQ(peer_.WaitRequests(3), (std::vector<std::string>{"PUT /basic/a.txt 401 -", "PUT /basic/a.txt 201 Basic",
                                                             "GET /basic/a.txt 200 Basic"}));
}

}  // namespace
}  // namespace zar::remotes
