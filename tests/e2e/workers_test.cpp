// The media jobs of the server and of the scans in `zar worker` children: as /healthz
// reports them, and as the process starts of a scan show them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "served.h"

namespace zar::e2e {
namespace {

// The health record once it shows want, or the last one read within 10 s.
std::string healthShowing(int port, const std::string& want) {
  std::string body;
  for (int i = 0; i < 500; ++i) {
    body = Http(port, "GET", "/healthz").body;
    if (body.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return body;
}

class Workers : public ServedProject {};

TEST_F(Workers, ServerStartsItsPoolUnlessWorkersIsNegative) {
  Serve();
  std::string pooled = healthShowing(port_, "\"workers\":1,");
  EXPECT_NE(pooled.find("\"workers\":1,\"workersInProcess\":false}"), std::string::npos) << pooled;
  ASSERT_EQ(RunIn(dir_, {"serve", "stop"}).code, 0);

  SetConfigValue("jobs", "workers", "-1");
  Serve();
  std::string local = Http(port_, "GET", "/healthz").body;
  EXPECT_NE(local.find("\"workers\":0,\"workersInProcess\":true}"), std::string::npos) << local;
}

constexpr const char* kStrace = "/usr/bin/strace";

// Runs zar with args in dir under strace and returns the program starts it traced
// ("" when the trace could not be taken).
std::string tracedStarts(const zar::testing::TempDir& dir, const std::vector<std::string>& args) {
  const std::filesystem::path trace = dir / "starts.trace";
  std::vector<std::string> argv = {kStrace, "-f", "-qq", "-e", "trace=execve", "-o", trace.string(), kServedZar};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions opts{argv,
                              {"PATH=/usr/bin:/bin"},
                              dir.Path(),
                              platform::Stdio::Null(),
                              platform::Stdio::Null(),
                              platform::Stdio::File(dir / "err.txt")};
  auto child = platform::Spawn(std::move(opts));
  if (!child) return "";
  auto st = child->Wait();
  EXPECT_TRUE(st && st->exited && st->code == 0) << zar::testing::ReadFile(dir / "err.txt");
  return std::filesystem::exists(trace) ? zar::testing::ReadFile(trace) : "";
}

// A scan starts the pool when it sends its first job: a file only the video engine
// draws sends one (its thumbnail), plain text sends none.
TEST(ScanWorkers, AScanWithMediaWorkStartsAWorkerChild) {
  if (!std::filesystem::exists(kServedZar)) GTEST_SKIP() << "build the zar target first: " << kServedZar;
  if (!std::filesystem::exists(kStrace)) GTEST_SKIP() << "no strace to watch the process starts";
  struct Case {
    std::vector<std::string> args;
    std::string file;
    bool worker;
  };
  const Case cases[] = {
      {{"scan"}, "photo.heic", true},
      {{"volume", "scan", "home"}, "photo.heic", true},
      {{"volume", "scan", "home"}, "notes.txt", false},
  };
  for (const Case& c : cases) {
    zar::testing::TempDir dir{"zar-scan-workers-"};
    ASSERT_EQ(RunIn(dir, {"init"}).code, 0);
    zar::testing::WriteFile(dir / c.file, "not really a picture");
    std::string starts = tracedStarts(dir, c.args);
    if (starts.empty()) GTEST_SKIP() << "strace could not trace here";
    EXPECT_EQ(starts.find("\"worker\"]") != std::string::npos, c.worker) << c.args.back() << " " << c.file << "\n"
                                                                          << starts;
  }
}

}  // namespace
}  // namespace zar::e2e
