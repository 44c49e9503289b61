// The HTTP-folder transport with a file of the protocol's largest size cut off
// part-way: the pushing process killed while its PUT is on the wire, the server stopped
// while a pull streams. What the served folder, the store and the project hold
// afterwards, and that the next run completes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dumbpeer.h"
#include "remotes/httpfolder/httpfolder.h"
#include "sync_fixture.h"

namespace zar::remotes::synctest {
namespace {

using dumbtest::DumbPeer;
using dumbtest::kKey;
using dumbtest::Settings;

constexpr int64_t kHalfway = kDumbHTTPMaxPut / 2;

// The most a TCP connection holds in flight on this machine: the largest send buffer and
// receive buffer the kernel grows them to (the last figure of each setting).
int64_t mostInFlight() {
  int64_t most = 0;
  for (const char* setting : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ifstream in(setting);
    int64_t low = 0, initial = 0, high = 0;
    in >> low >> initial >> high;
    most += high;
  }
  return most;
}

// A request body that calls reached once more than after bytes of it were read.
class CountingBody : public net::BodyReader {
 public:
  CountingBody(std::shared_ptr<net::Request> inner, int64_t after, std::function<void()> reached)
      : inner_(std::move(inner)), after_(after), reached_(std::move(reached)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t got = ZAR_TRY(inner_->Read(buf, n));
    total_ += static_cast<int64_t>(got);
    if (!told_ && total_ > after_) {
      told_ = true;
      reached_();
    }
    return got;
  }

 private:
  std::shared_ptr<net::Request> inner_;
  int64_t after_;
  std::function<void()> reached_;
  int64_t total_ = 0;
  bool told_ = false;
};

// KillPoint that keeps the manifest extension, so pull takes its manifest road.
class ManifestKillPoint : public KillPoint, public ManifestBlob {
 public:
  ManifestKillPoint(Blob& inner, std::function<void()> reached, int64_t after)
      : KillPoint(inner, std::move(reached), after), m_(*ManifestOf(inner)) {}
  Result<ProtocolInfo> Info(const base::Context& ctx) override { return m_.Info(ctx); }
  Result<remotes::Manifest> Manifest(const base::Context& ctx, std::string_view b, std::string_view p) override {
    return m_.Manifest(ctx, b, p);
  }

 private:
  ManifestBlob& m_;
};

class HTTPFolderCrashTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    ASSERT_TRUE(peer_.Start());
    remote_ = Remote{.ID = "r1", .Provider = "http-folder", .Endpoint = peer_.Endpoint()};
  }
  std::shared_ptr<HTTPFolder> adapter() {
    auto a = DialHTTPFolder(kKey, remote_);
    EXPECT_TRUE(a) << a.error().Message();
    return a.value_or(nullptr);
  }
  std::vector<std::string> servedNames(const std::string& rel) {
    return base::ReadDirNames(served_.Path(rel)).value_or(std::vector<std::string>{"(unreadable)"});
  }

  testing::TempDir served_{"zar-served-"};
  DumbPeer peer_{Settings{.root = served_.Path()}};
};

TEST_F(HTTPFolderCrashTest, PusherKilledDuringAPutLeavesTheTargetOld) {
  served_.Write("site/big.bin", "old");
  project_.Write("docs/a.txt", "a");
  makeBig(project_.Path("docs/big.bin"), kDumbHTTPMaxPut);
  closeStore();

  std::atomic<pid_t> child{0};
  std::atomic<bool> cut{false};
  peer_.OnRequest([&](net::Request& r) {
    if (r.Method != "PUT" || r.Query().Get("path") != "site/big.bin") return;
    auto inner = std::make_shared<net::Request>(r);
    r.SetBody(std::make_shared<CountingBody>(inner, kHalfway, [&] {
      cut = true;
      ::kill(child.load(), SIGKILL);
    }));
  });

  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(go[1]);
    char x;
    if (::read(go[0], &x, 1) != 1) ::_exit(9);
    auto store = Store::Open(StorePath(project_.Path()));
    auto a = DialHTTPFolder(kKey, remote_);
    if (!store || !a) ::_exit(10);
    (void)PushReport({}, **store, project_.Path(), **a, {}, binding_, remote_);
    ::_exit(3);
  }
  child = pid;
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the pusher ended on its own: " << status;
  ASSERT_TRUE(cut);
  peer_.OnRequest({});

  EXPECT_EQ(testing::ReadFile(served_ / "site/big.bin"), "old");
  EXPECT_EQ(testing::ReadFile(served_ / "site/a.txt"), "a");
  EXPECT_EQ(servedNames("site"), (std::vector<std::string>{"a.txt", "big.bin"})) << "no temporary file is left";
  auto listed = adapter()->List({}, "", "");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);

  openStore();
  auto recs = objects(binding_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Path, "docs/a.txt");
  auto next = push(*adapter(), binding_);
  ASSERT_TRUE(next.status) << errText(next.status);
  EXPECT_EQ(next.result.Uploaded, 1);
  EXPECT_EQ(next.result.Skipped, 1);
  EXPECT_EQ(sizeOf(served_ / "site/big.bin"), kDumbHTTPMaxPut);
}

TEST_F(HTTPFolderCrashTest, ServerStoppedDuringAPullLeavesNoFileAndNoRecord) {
  served_.Write("site/a.txt", "a");
  ASSERT_TRUE(base::MkdirAll(served_.Path("site")));
  // What the server sent before it stopped still arrives, and a pull paced by its
  // hashing lets the server run ahead as far as the connection holds: the half after the
  // stop is larger than that, so the stop always cuts the file.
  const int64_t size = std::max(kDumbHTTPMaxPut, 2 * (mostInFlight() + (int64_t{1} << 20)));
  makeBig(served_.Path("site/big.bin"), size);
  auto a = adapter();
  ManifestKillPoint stop(*a, [&] { peer_.Stop(); }, size / 2);
  auto out = pull(stop, binding_);
  ASSERT_FALSE(out.status) << "the pull went through although its server was stopped";
  EXPECT_EQ(testing::ReadFile(project_.Path("docs/a.txt")), "a");
  EXPECT_FALSE(base::Exists(project_.Path("docs/big.bin")));
  EXPECT_EQ(base::ReadDirNames(project_.Path("docs")).value(), std::vector<std::string>{"a.txt"})
      << "no temporary file is left";
  EXPECT_FALSE(store_->GetObject("b1", "docs/big.bin").has_value());

  // Back on a port of its own: the old one may have been taken by another process in
  // the meantime.
  ASSERT_TRUE(peer_.Start());
  remote_.Endpoint = peer_.Endpoint();
  auto next = pull(*adapter(), binding_);
  ASSERT_TRUE(next.status) << errText(next.status);
  EXPECT_EQ(next.result.Downloaded, 1);
  EXPECT_EQ(sizeOf(project_.Path("docs/big.bin")), size);
  EXPECT_TRUE(store_->GetObject("b1", "docs/big.bin").has_value());
}

}  // namespace
}  // namespace zar::remotes::synctest
