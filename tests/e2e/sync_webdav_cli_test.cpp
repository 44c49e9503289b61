// WebDAV remotes through the built zar and the included plugin set the build puts beside
// it, against apache2 with mod_dav on 127.0.0.1 (Basic sign-in): the WebDAV Sync Plugin
// is enabled by the first open, so push and pull round trip with no plugin step, also in
// the demo project that `make run` makes and serves; a push killed with SIGKILL
// part-way through its PUT of a 500 MB file keeps the server's old whole file; Apache
// stopped at once (SIGKILL to it and its children) part-way through a push or a pull
// fails the run with the transport's error and records nothing; and the next run
// completes each time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../remotes/apachepeer.h"
#include "../support/tempdir.h"
#include "base/json.h"
#include "served.h"
#include "zar_child.h"

namespace zar {
namespace {

using namespace zar::e2e;
using remotes::davtest::ApachePeer;
using testing::TempDir;

constexpr int64_t kBigFile = int64_t{500} << 20;
constexpr std::string_view kUnavailable = "WebDAV Sync Plugin is unavailable; enable the included WebDAV Sync Plugin";

class WebDAVCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!remotes::davtest::apacheAvailable()) GTEST_SKIP() << "apache2 with mod_dav is not available";
    auto started = apache_.Start();
    ASSERT_TRUE(started) << started.error().Message();
    std::filesystem::create_directories(project_ / ".zevarizov");
    std::filesystem::create_directories(project_ / "docs");
    testing::WriteFile(project_ / "docs/a.txt", "small");
  }

  ZarRan zar(std::vector<std::string> args) { return runZar(project_, logs_, std::move(args), exe_); }
  platform::Child spawn(std::vector<std::string> args) {
    auto child = platform::Spawn(zarOptions(project_, std::move(args), logs_.Path(), exe_));
    EXPECT_TRUE(child) << child.error().Message();
    return std::move(*child);
  }
  ZarRan finish(platform::Child& child) {
    auto st = child.Wait();
    return collectRun(logs_, st && st->exited ? st->code : -1);
  }

  // A remote on the Basic location's bucket; its id.
  std::string addRemote(const std::string& bucket) {
    ZarRan added = zar({"sync", "remote", "add", "--name", "dav-" + bucket, "--provider", "webdav", "--endpoint",
                        apache_.URL("/basic/"), "--bucket", bucket, "--username", remotes::davtest::kUser,
                        "--password", remotes::davtest::kPass});
    EXPECT_EQ(added.code, 0) << added.err;
    return firstWord(added.out);
  }
  std::string bind(const std::string& remote, const std::string& path) {
    std::filesystem::create_directories(project_ / path);
    ZarRan bound = zar({"sync", "bind", remote, path});
    EXPECT_EQ(bound.code, 0) << bound.err;
    return firstWord(bound.out);
  }
  std::string served(const std::string& rel) { return apache_.Data("basic/" + rel); }
  // mod_dav_fs names the tag of a file written within the last second weak, and no
  // version condition matches a weak tag: a put stating the version of a file that new
  // is refused, so the next one waits until the served file is older.
  void waitSettled(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(path) <
               std::chrono::milliseconds(1500) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ApachePeer apache_;
  TempDir project_{"zar-dav-project-"};
  TempDir logs_{"zar-dav-logs-"};
  std::string exe_ = kBuiltZar;
};

TEST_F(WebDAVCLITest, TheIncludedPluginIsEnabledAtOpenAndPushAndPullRoundTrip) {
  const std::string remote = addRemote("team");
  const std::string docs = bind(remote, "docs");
  testing::WriteFile(project_ / "docs/x/y/b.bin", std::string("\x00\x01\xff two", 7));
  ZarRan pushed = zar({"sync", "push", docs});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_EQ(pushed.err.find(kUnavailable), std::string::npos) << pushed.err;
  EXPECT_EQ(pushed.out, "uploaded 2  skipped 0\n");
  EXPECT_EQ(testing::ReadFile(served("team/x/y/b.bin")), std::string("\x00\x01\xff two", 7));
  ZarRan again = zar({"sync", "push", docs});
  EXPECT_EQ(again.out, "uploaded 0  skipped 2\n") << again.err;

  ZarRan pulled = zar({"sync", "pull", bind(remote, "copy")});
  ASSERT_EQ(pulled.code, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "downloaded 2  skipped 0\n");
  EXPECT_EQ(testing::ReadFile(project_ / "copy/a.txt"), "small");
  EXPECT_EQ(testing::ReadFile(project_ / "copy/x/y/b.bin"), std::string("\x00\x01\xff two", 7));
}

// make run's demo project, made and served by its script with the build's zar, then
// synced with no plugin command run first.
TEST_F(WebDAVCLITest, MakeRunsDemoProjectPushesAndPullsWithNoPluginStep) {
  std::filesystem::remove_all(project_ / ".zevarizov");
  const int port = FreePort();
  ASSERT_GT(port, 0);
  platform::SpawnOptions opts{{"/bin/bash", std::string(ZAR_SOURCE_DIR) + "/scripts/run-demo.sh", kBuiltZar,
                               project_.Path(), std::to_string(port)},
                              {"PATH=/usr/bin:/bin"},
                              logs_.Path(),
                              platform::Stdio::Null(),
                              platform::Stdio::File(logs_ / "demo-out.txt"),
                              platform::Stdio::File(logs_ / "demo-err.txt")};
  auto demo = platform::Spawn(std::move(opts));
  ASSERT_TRUE(demo) << demo.error().Message();
  bool up = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !up && std::chrono::steady_clock::now() < until;) {
    up = e2e::Http(port, "GET", "/healthz").status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << testing::ReadFile(logs_ / "demo-err.txt");
  auto stopped = demo->Terminate(std::chrono::seconds(10));
  ASSERT_TRUE(stopped && stopped->Success()) << testing::ReadFile(logs_ / "demo-err.txt");
  ASSERT_TRUE(std::filesystem::exists(project_ / "README.md"));

  const std::string remote = addRemote("demo");
  ZarRan pushed = zar({"sync", "push", bind(remote, "docs")});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_EQ(pushed.out, "uploaded 1  skipped 0\n");
  EXPECT_EQ(testing::ReadFile(served("demo/a.txt")), "small");
  ZarRan pulled = zar({"sync", "pull", bind(remote, "back")});
  ASSERT_EQ(pulled.code, 0) << pulled.err;
  EXPECT_EQ(testing::ReadFile(project_ / "back/a.txt"), "small");
}

TEST_F(WebDAVCLITest, KilledPushKeepsTheOldWholeFileAndTheNextPushCompletes) {
  const std::string docs = bind(addRemote("killed"), "docs");
  testing::WriteFile(project_ / "docs/big.bin", "old");
  ZarRan first = zar({"sync", "push", docs});
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(testing::ReadFile(served("killed/big.bin")), "old");
  waitSettled(served("killed/big.bin"));
  makeHoles(project_ / "docs/big.bin", kBigFile);
  // The PUT streams the file in one pass (it is hashed after): half-way through it.
  ASSERT_TRUE(killAfter(project_, logs_, {"sync", "push", docs}, "rchar", kBigFile / 2, exe_))
      << "the push ended before it could be killed: " << testing::ReadFile(logs_ / "err.txt");
  // mod_dav_fs writes a PUT's body under a temporary name and renames it when whole; it
  // drops that file once it sees the connection end.
  EXPECT_EQ(testing::ReadFile(served("killed/big.bin")), "old");
  const std::vector<std::string> kept = {"a.txt", "big.bin"};
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       namesIn(served("killed")) != kept && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(namesIn(served("killed")), kept);
  EXPECT_EQ(std::filesystem::file_size(project_ / "docs/big.bin"), static_cast<uintmax_t>(kBigFile));

  ZarRan next = zar({"sync", "push", docs});
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(next.out, "uploaded 1  skipped 1\n");
  EXPECT_EQ(std::filesystem::file_size(served("killed/big.bin")), static_cast<uintmax_t>(kBigFile));
  ZarRan status = zar({"sync", "status"});
  EXPECT_NE(status.out.find("object  docs/big.bin  big.bin  500 MB"), std::string::npos) << status.out;
}

TEST_F(WebDAVCLITest, ApacheStoppedPartWayRecordsNothingAndTheNextRunCompletes) {
  const std::string remote = addRemote("cut");
  const std::string docs = bind(remote, "docs");
  makeHoles(project_ / "docs/big.bin", kBigFile);

  // A push cut half-way through the PUT.
  platform::Child push = spawn({"sync", "push", docs});
  ASSERT_TRUE(waitPast(push, "rchar", kBigFile / 2)) << "the push ended first: " << finish(push).err;
  apache_.Kill();
  ZarRan cut = finish(push);
  EXPECT_NE(cut.code, 0) << cut.out;
  EXPECT_NE(cut.err.find("zar: PUT " + apache_.URL("/basic/cut/big.bin") + ": "), std::string::npos) << cut.err;
  EXPECT_FALSE(std::filesystem::exists(served("cut/big.bin")));
  ZarRan status = zar({"sync", "status"});
  EXPECT_EQ(status.out.find("docs/big.bin"), std::string::npos) << status.out;

  auto restarted = apache_.Restart();
  ASSERT_TRUE(restarted) << restarted.error().Message();
  ZarRan pushed = zar({"sync", "push", docs});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_EQ(pushed.out, "uploaded 1  skipped 1\n");
  EXPECT_EQ(std::filesystem::file_size(served("cut/big.bin")), static_cast<uintmax_t>(kBigFile));

  // A pull cut half-way through writing the GET's body: no file appears for it.
  const std::string copy = bind(remote, "copy");
  platform::Child pull = spawn({"sync", "pull", copy});
  ASSERT_TRUE(waitPast(pull, "wchar", kBigFile / 2)) << "the pull ended first: " << finish(pull).err;
  apache_.Kill();
  cut = finish(pull);
  EXPECT_NE(cut.code, 0) << cut.out;
  EXPECT_NE(cut.err.find("zar: GET " + apache_.URL("/basic/cut/big.bin") + ": "), std::string::npos) << cut.err;
  EXPECT_EQ(namesIn(project_ / "copy"), (std::vector<std::string>{"a.txt"}));
  status = zar({"sync", "status"});
  EXPECT_EQ(status.out.find("copy/big.bin"), std::string::npos) << status.out;

  restarted = apache_.Restart();
  ASSERT_TRUE(restarted) << restarted.error().Message();
  ZarRan pulled = zar({"sync", "pull", copy});
  ASSERT_EQ(pulled.code, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "downloaded 1  skipped 1\n");
  EXPECT_EQ(std::filesystem::file_size(project_ / "copy/big.bin"), static_cast<uintmax_t>(kBigFile));
  EXPECT_EQ(namesIn(project_ / "copy"), (std::vector<std::string>{"a.txt", "big.bin"}));
}

}  // namespace
}  // namespace zar
