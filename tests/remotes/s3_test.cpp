// The S3 transport: endpoints, credentials, addressing and signing as they reach the
// wire (through the test seam, to a scripted loopback server), and the adapter's
// operations, push and pull against the npm S3 server on 127.0.0.1 with its signature
// checks on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "../support/scripted_http.h"
#include "net/testseam/testseam.h"
#include "remotes/s3/s3.h"
#include "remotes/s3/sigv4.h"
#include "s3peer.h"
#include "sync_fixture.h"

namespace zar::remotes::synctest {
namespace {

using s3test::kAccessKey;
using s3test::kSecretKey;

Result<int> connectLoopbackPort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return Fail("connect refused");
  }
  return fd;
}

// A seam that resolves every name to 127.0.0.1 and sends every dial to port, counting
// the dials and remembering their address and port.
class SeamRecorder {
 public:
  explicit SeamRecorder(int port, std::string pem = "") {
    net::TestDialSeam seam;
    seam.Resolve = [this](std::string_view host) -> Result<std::vector<std::string>> {
      std::lock_guard lock(mu_);
      resolved_.emplace_back(host);
      return std::vector<std::string>{"127.0.0.1"};
    };
    seam.Dial = [this, port](std::string_view ip, std::string_view p) -> Result<int> {
      {
        std::lock_guard lock(mu_);
        dials_.push_back(std::string(ip) + " " + std::string(p));
      }
      return connectLoopbackPort(port);
    };
    seam.TrustedPEM = std::move(pem);
    net::testseam::Install(std::move(seam));
  }
  ~SeamRecorder() { net::testseam::Reset(); }
  std::vector<std::string> Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  std::vector<std::string> Resolved() {
    std::lock_guard lock(mu_);
    return resolved_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dials_;
  std::vector<std::string> resolved_;
};

Remote s3Remote(std::string endpoint, std::string region = "", bool path_style = false) {
  return Remote{.ID = "r1", .Provider = "s3", .Endpoint = std::move(endpoint), .Region = std::move(region),
                .Bucket = "photos", .PathStyle = path_style};
}

TEST(S3Endpoint, ParsesHostPortAndScheme) {
  struct Case {
    std::string endpoint;
    std::string hostPort;
    bool secure;
  };
  for (const Case& c : {Case{"store.local:9000", "store.local:9000", false}, Case{"HTTPS://h", "h", true},
                        Case{"  https://h:8443/path?q=1#f ", "h:8443", true}, Case{"http://[::1]:9000", "[::1]:9000", false},
                        Case{"ftp://h:21", "h:21", false}, Case{"http://user:pw@h", "h", false}}) {
    auto e = parseEndpoint(c.endpoint);
    ASSERT_TRUE(e) << c.endpoint << ": " << e.error().Message();
    EXPECT_EQ(e->HostPort, c.hostPort) << c.endpoint;
    EXPECT_EQ(e->Secure, c.secure) << c.endpoint;
  }
  for (const char* bad : {"https://", "", "   ", "http://h:port"}) {
    auto e = parseEndpoint(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().Message(), "invalid remote endpoint") << bad;
  }
}

TEST(S3Endpoint, StripETag) {
  EXPECT_EQ(stripETag("  \"ABC\"  "), "abc");
  EXPECT_EQ(stripETag("\"\"D41D8CD9\"\""), "d41d8cd9");
  EXPECT_EQ(stripETag("plain"), "plain");
}

// The example request of the store's signing documentation: a listing with two query
// parameters and an empty payload.
TEST(S3Signing, MatchesTheDocumentedListingExample) {
  const SigV4Key key{.AccessKey = "AKIAIOSFODNN7EXAMPLE", .SecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                     .Region = "us-east-1"};
  const std::string query = canonicalQuery({{"prefix", "J"}, {"max-keys", "2"}});
  EXPECT_EQ(query, "max-keys=2&prefix=J");
  const SigV4Headers h = SignV4(key, "GET", "examplebucket.s3.amazonaws.com", "/", query,
                                "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 1369353600);
  EXPECT_EQ(h.AmzDate, "20130524T000000Z");
  EXPECT_EQ(h.Authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(S3Signing, EncodesPathsAndQueriesOnce) {
  EXPECT_EQ(uriEncode("docs/a b+c~ü&=.txt", true), "docs/a%20b%2Bc~%C3%BC%26%3D.txt");
  EXPECT_EQ(uriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(canonicalQuery({{"prefix", "a b/"}, {"continuation-token", "x+y="}, {"list-type", "2"}}),
            "continuation-token=x%2By%3D&list-type=2&prefix=a%20b%2F");
}

// Requests as they reach a scripted loopback server through the seam.
class S3WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Answer("/", {.Status = 200, .ContentType = "application/xml", .Body = "<ListAllMyBucketsResult/>"});
    server_.Answer("/bkt", {.Status = 200, .ContentType = std::nullopt});
    server_.Answer("/my.bucket", {.Status = 200, .ContentType = std::nullopt});
  }
  int port() { return std::stoi(server_.Port()); }

  testing::ScriptedHTTP server_;
};

TEST_F(S3WireTest, BlankCredentialsFailBeforeAnyNetworkAccess) {
  SeamRecorder seam(port());
  for (auto [ak, sk] : {std::pair{"ak", "  "}, std::pair{"", "sk"}, std::pair{" \t", " "}}) {
    auto a = Dial(ak, sk, s3Remote("store.local:9000"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), "sync credentials missing");
  }
  auto opened = OpenAdapter("/nonexistent", s3Remote("store.local:9000"), config::SyncCredential{.AccessKey = "ak"});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(ErrCredentialsMissing));
  EXPECT_TRUE(seam.Dials().empty());
  EXPECT_TRUE(seam.Resolved().empty());
}

TEST_F(S3WireTest, BareHostAndPortIsPlainHTTPAndABlankRegionSignsAsUsEast1) {
  SeamRecorder seam(port());
  auto a = Dial(kAccessKey, kSecretKey, s3Remote("store.local:9000", "  ", true));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->Region(), "us-east-1");
  auto ping = (*a)->Ping({});
  ASSERT_TRUE(ping) << ping.error().Message();
  auto made = (*a)->EnsureBucket({}, "bkt");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(seam.Resolved(), (std::vector<std::string>{"store.local", "store.local"}));
  EXPECT_EQ(seam.Dials(), (std::vector<std::string>{"127.0.0.1 9000"}));

  const auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Path, "/");
  EXPECT_EQ(seen[0].Headers.Get("Host"), "store.local:9000");
  const std::string auth = seen[0].Headers.Get("Authorization");
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=S3RVER/")) << auth;
  EXPECT_NE(auth.find("/us-east-1/s3/aws4_request"), std::string::npos) << auth;
  EXPECT_NE(auth.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date"), std::string::npos) << auth;
  EXPECT_EQ(seen[0].Headers.Get("x-amz-content-sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(seen[0].Headers.Get("x-amz-date").size(), 16u);
  // The default region's bucket is made without a location in the body.
  EXPECT_EQ(seen[1].Path, "/bkt");
  EXPECT_EQ(seen[1].Headers.Get("Content-Length"), "0");
  EXPECT_NE(seen[1].Headers.Get("Authorization").find("/us-east-1/s3/"), std::string::npos);
}

TEST_F(S3WireTest, AddressingFollowsTheHostTheBucketAndThePathStyleFlag) {
  SeamRecorder seam(port());
  struct Case {
    std::string endpoint;
    bool pathStyle;
    std::string bucket;
    std::string path;
    std::string host;
  };
  const std::string p = server_.Port();
  for (const Case& c : {Case{"store.local:" + p, false, "bkt", "/", "bkt.store.local:" + p},
                        Case{"store.local:" + p, true, "bkt", "/bkt", "store.local:" + p},
                        Case{"store.local:" + p, false, "my.bucket", "/my.bucket", "store.local:" + p},
                        Case{"localhost:" + p, false, "bkt", "/bkt", "localhost:" + p},
                        Case{"127.0.0.1:" + p, false, "bkt", "/bkt", "127.0.0.1:" + p}}) {
    const size_t before = server_.Seen().size();
    auto a = Dial(kAccessKey, kSecretKey, s3Remote(c.endpoint, "eu-west-1", c.pathStyle));
    ASSERT_TRUE(a) << a.error().Message();
    auto st = (*a)->EnsureBucket({}, c.bucket);
    ASSERT_TRUE(st) << c.endpoint << " " << c.bucket << ": " << st.error().Message();
    const auto seen = server_.Seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().Path, c.path) << c.endpoint << " " << c.bucket;
    EXPECT_EQ(seen.back().Headers.Get("Host"), c.host) << c.endpoint << " " << c.bucket;
    // A region other than the default is named in the creation body.
    EXPECT_NE(seen.back().Headers.Get("Content-Length"), "0");
    EXPECT_NE(seen.back().Headers.Get("Authorization").find("/eu-west-1/s3/"), std::string::npos);
  }
}

TEST_F(S3WireTest, HttpsEndpointSpeaksTLS) {
  SeamRecorder seam(port());
  auto a = Dial(kAccessKey, kSecretKey, s3Remote("HTTPS://store.local:" + server_.Port()));
  ASSERT_TRUE(a) << a.error().Message();
  auto ping = (*a)->Ping({});
  ASSERT_FALSE(ping) << "a plain server cannot answer a TLS handshake";
  EXPECT_TRUE(server_.Seen().empty());
  EXPECT_EQ(seam.Dials().size(), 1u);
}

TEST_F(S3WireTest, RefusedAddressesAreRefusedBeforeAnyConnection) {
  for (const char* endpoint : {"http://169.254.169.254", "[fe80::1]:9000", "0.0.0.0:9000"}) {
    SeamRecorder seam(port());
    auto a = Dial(kAccessKey, kSecretKey, s3Remote(endpoint));
    ASSERT_TRUE(a) << a.error().Message();
    auto ping = (*a)->Ping({});
    ASSERT_FALSE(ping) << endpoint;
    EXPECT_TRUE(ping.error().Is(ErrInvalidEndpoint)) << ping.error().Message();
    EXPECT_TRUE(seam.Dials().empty()) << endpoint;
  }
  auto a = Dial(kAccessKey, kSecretKey, s3Remote("169.254.169.254"));
  ASSERT_TRUE(a);
  auto ping = (*a)->Ping({});
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Message(), "invalid remote endpoint: address 169.254.169.254 is not allowed");
}

// One S3 server for the suite; each test works in buckets of its own.
class S3PeerTest : public SyncTest {
 protected:
  static void SetUpTestSuite() {
    if (!s3test::s3rverAvailable()) return;
    peer_ = new s3test::S3Peer();
    if (!peer_->Start()) {
      delete peer_;
      peer_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void TearDown() override {
    net::testseam::Reset();
    SyncTest::TearDown();
  }
  void SetUp() override {
    if (!s3test::s3rverAvailable()) GTEST_SKIP() << "node or the npm S3 server is missing (scripts/deps.sh)";
    ASSERT_NE(peer_, nullptr);
    SyncTest::SetUp();
    remote_ = s3Remote(peer_->Endpoint());
    remote_.Bucket = bucket();
  }
  // A bucket name of this test's own.
  std::string bucket() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string out;
    for (char c : name) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out.substr(0, 40);
  }
  std::shared_ptr<S3> s3(const std::string& secret = kSecretKey) {
    auto a = Dial(kAccessKey, secret, remote_);
    EXPECT_TRUE(a) << a.error().Message();
    return a.value_or(nullptr);
  }
  std::vector<std::string> keys(const std::string& prefix = "") {
    auto listed = s3()->List({}, remote_.Bucket, prefix);
    EXPECT_TRUE(listed) << listed.error().Message();
    std::vector<std::string> out;
    for (const auto& o : listed.value_or(std::vector<ListedObject>{})) out.push_back(o.Key);
    return out;
  }
  void put(S3& a, const std::string& key, std::string_view bytes) {
    BytesReader r(bytes);
    auto etag = a.Put({}, remote_.Bucket, key, r, static_cast<int64_t>(bytes.size()), {});
    ASSERT_TRUE(etag) << key << ": " << etag.error().Message();
    EXPECT_EQ(*etag, base::Md5Hex(bytes)) << key;
  }

  static s3test::S3Peer* peer_;
};

s3test::S3Peer* S3PeerTest::peer_ = nullptr;

TEST_F(S3PeerTest, PushThenPullIntoAnEmptyProjectGivesTheSameBytesOverOneConnection) {
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(i * 7919 % 256));
  project_.Write("docs/a.txt", "alpha");
  project_.Write("docs/sub/b.bin", binary);
  // No "&" or "<" here: the peer's listings escape them twice.
  project_.Write("docs/a b+c~ü=.txt", "odd name");
  for (int i = 0; i < 17; ++i) project_.Write("docs/many/" + std::to_string(i) + ".txt", std::to_string(i));

  SeamRecorder seam(peer_->Port());
  auto a = s3();
  ASSERT_TRUE(a);
  auto out = push(*a, binding_);
  ASSERT_TRUE(out.status) << errText(out.status);
  EXPECT_EQ(out.result.Uploaded, 20);
  // 21 requests; the peer may close an idle connection now and then on a busy machine.
  EXPECT_LE(seam.Dials().size(), 3u) << "the run's requests share their connection";
  const auto recs = objects(binding_);
  ASSERT_EQ(recs.size(), 20u);
  for (const Object& o : recs) {
    if (o.Path == "docs/a.txt") {
      EXPECT_EQ(o.RemoteKey, "site/a.txt");
      EXPECT_EQ(o.ETag, base::Md5Hex("alpha"));
    }
  }
  const auto listed = keys("site");
  EXPECT_EQ(listed.size(), 20u);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "site/a b+c~ü=.txt"), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), "site/sub/b.bin"), listed.end());

  // A second project with the same binding and nothing in it.
  testing::TempDir other("zar-sync-other-");
  ASSERT_TRUE(base::MkdirAll(other.Path(".zevarizov")));
  auto store = Store::Open(StorePath(other.Path()));
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_TRUE((*store)->InsertRemote(remote_));
  ASSERT_TRUE((*store)->InsertBinding(binding_));
  auto pulled = PullReport({}, **store, other.Path(), *s3(), {}, binding_, remote_);
  ASSERT_TRUE(pulled.status) << errText(pulled.status);
  EXPECT_EQ(pulled.result.Downloaded, 20);
  EXPECT_EQ(testing::ReadFile(other.Path("docs/a.txt")), "alpha");
  EXPECT_EQ(testing::ReadFile(other.Path("docs/sub/b.bin")), binary);
  EXPECT_EQ(testing::ReadFile(other.Path("docs/a b+c~ü=.txt")), "odd name");
  EXPECT_EQ(testing::ReadFile(other.Path("docs/many/16.txt")), "16");
  EXPECT_TRUE((*store)->Close());
}

TEST_F(S3PeerTest, RemoteChangesArePulledAndNeverPushedOver) {
  auto a = s3();
  ASSERT_TRUE(a);
  auto other = s3();
  remoteChangesAreNoticed(*a, [&](const std::string& key, const std::string& bytes) { put(*other, key, bytes); });
}

TEST_F(S3PeerTest, ProjectFoldersInTheBucketAreNeverPulled) {
  auto a = s3();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->EnsureBucket({}, remote_.Bucket));
  put(*a, "site/.zevarizov/config.toml", "[server]\n");
  put(*a, "site/sub/.zevarizov/x", "x");
  put(*a, "site/a.txt", "a");
  put(*a, "site/sub/b.txt", "b");
  testing::TempDir other("zar-sync-other-");
  auto out = pullIntoNew(other, *a, binding_);
  ASSERT_TRUE(out.status) << errText(out.status);
  EXPECT_EQ(out.result.Downloaded, 2);
  EXPECT_EQ(testing::ReadFile(other.Path("docs/sub/b.txt")), "b");
  EXPECT_FALSE(base::Exists(other.Path("docs/.zevarizov")));
  EXPECT_FALSE(base::Exists(other.Path("docs/sub/.zevarizov")));
}

TEST_F(S3PeerTest, PutOverAnExistingKeyReplacesItWhateverTheCondition) {
  auto a = s3();
  ASSERT_TRUE(a->EnsureBucket({}, remote_.Bucket));
  put(*a, "k.txt", "first");
  BytesReader r("second");
  auto etag = a->Put({}, remote_.Bucket, "k.txt", r, 6, PutCond{.IfNoneMatch = "*"});
  ASSERT_TRUE(etag) << etag.error().Message();
  EXPECT_EQ(*etag, base::Md5Hex("second"));
  auto got = a->Get({}, remote_.Bucket, "k.txt");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "second");
}

TEST_F(S3PeerTest, ListGivesFullKeysUnderThePrefixWithoutFolderMarkers) {
  auto a = s3();
  ASSERT_TRUE(a->EnsureBucket({}, remote_.Bucket));
  put(*a, "docs/a.txt", "a");
  put(*a, "docs/sub/b.txt", "bb");
  put(*a, "docs/sub/", "");
  put(*a, "docs2/c.txt", "c");
  for (const char* prefix : {"/docs/", "docs", "docs/"}) {
    auto listed = a->List({}, remote_.Bucket, prefix);
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_EQ(*listed, (std::vector<ListedObject>{{"docs/a.txt", 1, base::Md5Hex("a")},
                                                  {"docs/sub/b.txt", 2, base::Md5Hex("bb")}}))
        << prefix;
  }
  EXPECT_EQ(keys("").size(), 3u);
}

TEST_F(S3PeerTest, LongListingsComeThroughAllContinuationPages) {
  auto a = s3();
  ASSERT_TRUE(a->EnsureBucket({}, remote_.Bucket));
  for (int i = 0; i < 1500; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "many/k%04d", i);
    BytesReader r("x");
    auto etag = a->Put({}, remote_.Bucket, key, r, 1, {});
    ASSERT_TRUE(etag) << key << ": " << etag.error().Message();
  }
  const auto listed = keys("many");
  ASSERT_EQ(listed.size(), 1500u);
  EXPECT_EQ(listed.front(), "many/k0000");
  EXPECT_EQ(listed.back(), "many/k1499");
  EXPECT_TRUE(std::adjacent_find(listed.begin(), listed.end()) == listed.end()) << "no key twice";
}

TEST_F(S3PeerTest, EnsureBucketOnAnOwnedBucketAndPing) {
  auto a = s3();
  ASSERT_TRUE(a->EnsureBucket({}, remote_.Bucket));
  auto again = a->EnsureBucket({}, remote_.Bucket);
  EXPECT_TRUE(again) << again.error().Message();
  auto ping = a->Ping({});
  EXPECT_TRUE(ping) << ping.error().Message();
}

TEST_F(S3PeerTest, KeysWithSpacesPlusAmpersandsAndNonAsciiRoundTrip) {
  auto a = s3();
  ASSERT_TRUE(a->EnsureBucket({}, remote_.Bucket));
  // In the path.
  const std::string key = "docs/a b+c~ü&=.txt";
  put(*a, key, "odd");
  auto got = a->Get({}, remote_.Bucket, key);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "odd");
  // In the query, as a listing's prefix (the peer's listings mangle "&" in keys).
  put(*a, "docs/a b+c~ü=/x.txt", "x");
  put(*a, "docs/a b+c~ü=2/y.txt", "y");
  auto listed = a->List({}, remote_.Bucket, "docs/a b+c~ü=");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, (std::vector<ListedObject>{{"docs/a b+c~ü=/x.txt", 1, base::Md5Hex("x")}}));

  auto missing = a->Get({}, remote_.Bucket, "docs/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "s3 get " + remote_.Bucket + "/docs/none: 404 NoSuchKey");
  EXPECT_TRUE(missing.error().Is(ErrObjectNotFound));
}

TEST_F(S3PeerTest, AWrongSecretFailsThePushAndStoresNothing) {
  ASSERT_TRUE(s3()->EnsureBucket({}, remote_.Bucket));
  project_.Write("docs/a.txt", "a");
  auto wrong = s3("not the secret");
  ASSERT_TRUE(wrong);
  BytesReader r("a");
  auto direct = wrong->Put({}, remote_.Bucket, "docs/a.txt", r, 1, {});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), "s3 put " + remote_.Bucket + "/docs/a.txt: 403 SignatureDoesNotMatch");

  auto out = push(*wrong, binding_);
  ASSERT_FALSE(out.status);
  // The push asks for the bucket first, which the store refuses the same way.
  EXPECT_TRUE(errText(out.status).starts_with("s3 put " + remote_.Bucket + "/")) << errText(out.status);
  EXPECT_NE(errText(out.status).find(": 403 SignatureDoesNotMatch"), std::string::npos) << errText(out.status);
  EXPECT_EQ(out.result.Uploaded, 0);
  EXPECT_TRUE(objects(binding_).empty());
  EXPECT_TRUE(keys("").empty());
  auto ping = wrong->Ping({});
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Message(), "s3 get /: 403 SignatureDoesNotMatch");
}

// The peer over TLS with a throwaway certificate for 127.0.0.1: refused as untrusted
// by default, accepted once the test seam trusts it.
TEST_F(S3PeerTest, TLSVerifiesThePeerAgainstTheTrustStore) {
  testing::TempDir certs("zar-s3-tls-");
  const std::string cmd = "cd " + certs.Path() +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                          "-subj /CN=zar-s3-test -addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem "
                          "2>/dev/null && chmod 0644 key.pem && chmod 0755 .";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  s3test::S3Peer tls;
  ASSERT_TRUE(tls.Start(0, certs / "key.pem", certs / "cert.pem"));
  remote_.Endpoint = "https://" + tls.Endpoint();

  auto untrusted = s3()->Ping({});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Message().find("certificate"), std::string::npos) << untrusted.error().Message();

  {
    net::TestDialSeam seam;
    seam.TrustedPEM = testing::ReadFile(certs / "cert.pem");
    net::testseam::Install(std::move(seam));
  }
  auto a = s3();
  ASSERT_TRUE(a->EnsureBucket({}, remote_.Bucket));
  put(*a, "t.txt", "over tls");
  EXPECT_EQ(a->Get({}, remote_.Bucket, "t.txt").value_or(""), "over tls");
  net::testseam::Reset();
}

}  // namespace
}  // namespace zar::remotes::synctest
