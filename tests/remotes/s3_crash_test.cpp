// The S3 transport with a large file cut off part-way: the server killed during a PUT,
// the pushing process killed, the pulling process killed. What the store, the bucket
// and the project hold afterwards, and that the next run completes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/crash_child.h"
#include "remotes/contenthash.h"
#include "remotes/s3/s3.h"
#include "s3peer.h"
#include "sync_fixture.h"

namespace zar::remotes::synctest {
namespace {

// Each test with a server of its own, which it may kill.
class S3CrashTest : public SyncTest {
 protected:
  void SetUp() override {
    if (!s3test::s3rverAvailable()) GTEST_SKIP() << "node or the npm S3 server is missing (scripts/deps.sh)";
    ASSERT_TRUE(peer_.Start());
    SyncTest::SetUp();
    remote_ = Remote{.ID = "r1", .Provider = "s3", .Endpoint = peer_.Endpoint(), .Bucket = "crash"};
  }
  std::shared_ptr<S3> s3() {
    auto a = Dial(s3test::kAccessKey, s3test::kSecretKey, remote_);
    EXPECT_TRUE(a) << a.error().Message();
    return a.value_or(nullptr);
  }
  // The object at key, or none when the store has no such object.
  Result<std::string> object(const std::string& key) { return s3()->Get({}, remote_.Bucket, key); }

  s3test::S3Peer peer_;
};

// The upload counts from the second pass over the file: the first one hashes it.
constexpr int64_t kIntoUpload = kBig + kKillAfter;

TEST_F(S3CrashTest, ServerStoppedDuringAPutFailsThatFileAndTheNextPushCompletes) {
  project_.Write("docs/a.txt", "small, before the big one");
  makeBig(project_.Path("docs/big.bin"), kBig);
  auto a = s3();
  KillPoint cut(*a, [&] { peer_.Stop(); }, kIntoUpload);
  auto out = push(cut, binding_);
  ASSERT_FALSE(out.status) << "the push went through although its server was killed";
  EXPECT_EQ(out.result.Uploaded, 1);
  auto recs = objects(binding_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Path, "docs/a.txt");

  // Back on a port of its own: the old one may have been taken by another process in
  // the meantime. The bucket's files are where the first server left them.
  ASSERT_TRUE(peer_.Start());
  remote_.Endpoint = peer_.Endpoint();
  auto next = push(*s3(), binding_);
  ASSERT_TRUE(next.status) << errText(next.status);
  EXPECT_EQ(next.result.Uploaded, 1);
  EXPECT_EQ(next.result.Skipped, 1);
  auto listed = s3()->List({}, remote_.Bucket, "site");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].Key, "site/big.bin");
  EXPECT_EQ((*listed)[1].Size, kBig);
  EXPECT_EQ(store_->GetObject("b1", "docs/big.bin").value().ETag, hashFile(project_.Path("docs/big.bin"), "md5").value());
}

// The peer keeps what arrived of a killed PUT as a shorter object (real stores refuse a
// body shorter than its declared length), so what is checked is the project's side: no
// record for the killed file, and the next run uploads it whole.
TEST_F(S3CrashTest, KilledPushRecordsNothingForTheFileAndTheNextRunUploadsIt) {
  project_.Write("docs/a.txt", "a");
  makeBig(project_.Path("docs/big.bin"), kBig);
  closeStore();
  auto crash = testing::KillChildAt([&](const std::function<void()>& reached) {
    auto store = Store::Open(StorePath(project_.Path()));
    auto a = Dial(s3test::kAccessKey, s3test::kSecretKey, remote_);
    if (!store || !a) ::_exit(10);
    KillPoint kill(**a, reached, kIntoUpload);
    (void)PushReport({}, **store, project_.Path(), kill, {}, binding_, remote_);
  });
  ASSERT_TRUE(crash.killed && crash.reached) << crash.Describe();

  EXPECT_EQ(object("site/a.txt").value_or(""), "a");
  openStore();
  const auto recs = objects(binding_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Path, "docs/a.txt");

  auto next = push(*s3(), binding_);
  ASSERT_TRUE(next.status) << errText(next.status);
  EXPECT_EQ(next.result.Uploaded, 1);
  auto listed = s3()->List({}, remote_.Bucket, "site/");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].Size, kBig);
  EXPECT_EQ((*listed)[1].ETag, hashFile(project_.Path("docs/big.bin"), "md5").value());
}

TEST_F(S3CrashTest, KilledPullLeavesTheOldWholeFile) {
  auto a = s3();
  ASSERT_TRUE(a->EnsureBucket({}, remote_.Bucket));
  BytesReader old("old");
  ASSERT_TRUE(a->Put({}, remote_.Bucket, "site/big.bin", old, 3, {}));
  ASSERT_TRUE(pull(*a, binding_).status);
  ASSERT_EQ(testing::ReadFile(project_.Path("docs/big.bin")), "old");

  testing::TempDir src("zar-s3-big-");
  makeBig(src / "big.bin", kBig);
  {
    auto reader = FileReader::Open(src / "big.bin");
    ASSERT_TRUE(reader);
    auto put = a->Put({}, remote_.Bucket, "site/big.bin", *reader, kBig, {});
    ASSERT_TRUE(put) << put.error().Message();
  }
  closeStore();
  auto crash = testing::KillChildAt([&](const std::function<void()>& reached) {
    auto store = Store::Open(StorePath(project_.Path()));
    auto child = Dial(s3test::kAccessKey, s3test::kSecretKey, remote_);
    if (!store || !child) ::_exit(10);
    KillPoint kill(**child, reached);
    (void)PullReport({}, **store, project_.Path(), kill, {}, binding_, remote_);
  });
  ASSERT_TRUE(crash.killed && crash.reached) << crash.Describe();
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/big.bin")), "old");

  openStore();
  auto next = pull(*s3(), binding_);
  ASSERT_TRUE(next.status) << errText(next.status);
  EXPECT_EQ(next.result.Downloaded, 1);
  EXPECT_EQ(sizeOf(project_.Path("docs/big.bin")), kBig);
}

}  // namespace
}  // namespace zar::remotes::synctest
