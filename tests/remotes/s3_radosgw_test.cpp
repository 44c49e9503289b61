// The S3 transport against a real object gateway: a one-node Ceph cluster with its
// gateway on 127.0.0.1 (Debian's radosgw, ceph-mon and ceph-osd, run as nobody). Heavy
// to start, so it runs only with ZAR_TEST_RADOSGW=1 and the daemons installed
// (scripts/deps.sh leaves them out). Unlike the npm server, the gateway escapes keys once
// in its listings and refuses a PUT whose body ends short, so these cases run here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../support/crash_child.h"
#include "../support/port_peer.h"
#include "remotes/contenthash.h"
#include "remotes/s3/s3.h"
#include "sync_fixture.h"

namespace zar::remotes::synctest {
namespace {

constexpr const char* kGatewayKey = "ZARTESTACCESS";
constexpr const char* kGatewaySecret = "zar-test-secret";

class RadosGatewayTest : public SyncTest {
 protected:
  static void SetUpTestSuite() {
    const char* on = std::getenv("ZAR_TEST_RADOSGW");
    if (on == nullptr || std::string(on) != "1") return;
    for (const char* bin : {"/usr/bin/radosgw", "/usr/bin/ceph-mon", "/usr/bin/ceph-osd", "/usr/bin/radosgw-admin"}) {
      if (::access(bin, X_OK) != 0) return;
    }
    dir_ = new testing::TempDir("zar-radosgw-");
    ::chmod(dir_->Path().c_str(), 0755);
    testing::GiveToNobody(dir_->Path());
    gateway_ = new testing::PortPeer();
    if (!gateway_->Start({"/bin/sh", std::string(ZAR_SOURCE_DIR) + "/tests/remotes/radosgw/run.sh", *dir_ / "cluster",
                          std::to_string(testing::FreeLoopbackPort()), std::to_string(testing::FreeLoopbackPort()), kGatewayKey, kGatewaySecret},
                         *dir_ / "gateway.out")) {
      TearDownTestSuite();
    }
  }
  static void TearDownTestSuite() {
    delete gateway_;
    gateway_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (gateway_ == nullptr) GTEST_SKIP() << "set ZAR_TEST_RADOSGW=1 with radosgw, ceph-mon and ceph-osd installed";
    SyncTest::SetUp();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string bucket;
    for (char c : name) bucket.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    remote_ = Remote{.ID = "r1", .Provider = "s3", .Endpoint = "127.0.0.1:" + std::to_string(gateway_->Port()),
                     .Bucket = bucket.substr(0, 40)};
  }
  std::shared_ptr<S3> s3(const char* secret = kGatewaySecret) {
    auto a = Dial(kGatewayKey, secret, remote_);
    EXPECT_TRUE(a) << a.error().Message();
    return a.value_or(nullptr);
  }

  static testing::TempDir* dir_;
  static testing::PortPeer* gateway_;
};

testing::TempDir* RadosGatewayTest::dir_ = nullptr;
testing::PortPeer* RadosGatewayTest::gateway_ = nullptr;

TEST_F(RadosGatewayTest, OperationsPushAndPullAgainstTheGateway) {
  auto a = s3();
  ASSERT_TRUE(a->EnsureBucket({}, remote_.Bucket));
  EXPECT_TRUE(a->EnsureBucket({}, remote_.Bucket)) << "creating an owned bucket again";
  EXPECT_TRUE(a->Ping({}));

  project_.Write("docs/a b+c~ü&=.txt", "odd");
  project_.Write("docs/sub/b.txt", "bb");
  auto out = push(*a, binding_);
  ASSERT_TRUE(out.status) << errText(out.status);
  EXPECT_EQ(out.result.Uploaded, 2);
  BytesReader marker("");
  ASSERT_TRUE(a->Put({}, remote_.Bucket, "site/sub/", marker, 0, {}));
  auto listed = a->List({}, remote_.Bucket, "/site/");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, (std::vector<ListedObject>{{"site/a b+c~ü&=.txt", 3, base::Md5Hex("odd")},
                                                {"site/sub/b.txt", 2, base::Md5Hex("bb")}}));

  testing::TempDir other("zar-sync-other-");
  ASSERT_TRUE(base::MkdirAll(other.Path(".zevarizov")));
  auto store = Store::Open(StorePath(other.Path()));
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->InsertRemote(remote_));
  ASSERT_TRUE((*store)->InsertBinding(binding_));
  auto pulled = PullReport({}, **store, other.Path(), *s3(), {}, binding_, remote_);
  ASSERT_TRUE(pulled.status) << errText(pulled.status);
  EXPECT_EQ(testing::ReadFile(other.Path("docs/a b+c~ü&=.txt")), "odd");
  EXPECT_TRUE((*store)->Close());

  BytesReader r("x");
  auto wrong = s3("not the secret")->Put({}, remote_.Bucket, "k", r, 1, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "s3 put " + remote_.Bucket + "/k: 403 SignatureDoesNotMatch");
}

TEST_F(RadosGatewayTest, KilledPushLeavesThePreviousObject) {
  constexpr int64_t kSize = int64_t{128} << 20;
  auto a = s3();
  ASSERT_TRUE(a->EnsureBucket({}, remote_.Bucket));
  project_.Write("docs/big.bin", "previous");
  ASSERT_TRUE(push(*a, binding_).status);
  makeBig(project_.Path("docs/big.bin"), kSize);
  closeStore();
  auto crash = testing::KillChildAt([&](const std::function<void()>& reached) {
    auto store = Store::Open(StorePath(project_.Path()));
    auto child = Dial(kGatewayKey, kGatewaySecret, remote_);
    if (!store || !child) ::_exit(10);
    KillPoint kill(**child, reached, kSize + (int64_t{32} << 20));
    (void)PushReport({}, **store, project_.Path(), kill, {}, binding_, remote_);
  });
  ASSERT_TRUE(crash.killed && crash.reached) << crash.Describe();
  auto got = s3()->Get({}, remote_.Bucket, "site/big.bin");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "previous");
  openStore();
}

}  // namespace
}  // namespace zar::remotes::synctest
