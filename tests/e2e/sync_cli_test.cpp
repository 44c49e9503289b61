// The built executable's `sync remote add` reading a secret from standard input: while
// the command waits for the line, its argument list holds no secret, and the line it
// reads is what config.toml keeps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "platform/process.h"

namespace zar {
namespace {

using testing::TempDir;

const std::string kZarBinary = std::string(ZAR_BINARY_DIR) + "/bin/zar";

TEST(SyncCLI, PasswordFromStandardInputNeverStandsInTheArguments) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".zevarizov");
  const std::string secret = "pw-from-stdin-7c1e";
  platform::SpawnOptions opts{{kZarBinary, "sync", "remote", "add", "--provider", "sftp", "--name", "box",
                               "--endpoint", "sftp.test", "--username", "u", "--password-stdin"},
                              {"PATH=/usr/bin:/bin"},
                              dir.Path(),
                              platform::Stdio::Pipe(),
                              platform::Stdio::File(dir / "out.txt"),
                              platform::Stdio::File(dir / "err.txt")};
  auto child = platform::Spawn(std::move(opts));
  ASSERT_TRUE(child) << child.error().Message();
  // Once the child runs the executable it waits for its line; what ps shows of it then
  // is its argument list, which the kernel fills in a moment after the switch.
  const std::string proc = "/proc/" + std::to_string(child->Pid());
  std::string cmdline;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    std::error_code ec;
    const bool ours = std::filesystem::equivalent(std::filesystem::read_symlink(proc + "/exe", ec), kZarBinary, ec);
    // Files under /proc report no size, so they are read to their end.
    std::ifstream in(proc + "/cmdline", std::ios::binary);
    cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (ours && !ec && cmdline.find("--password-stdin") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(cmdline.find("--password-stdin"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(secret), std::string::npos);

  const std::string line = secret + "\n";
  ASSERT_EQ(::write(child->Stdin().Get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  child->Stdin().Reset();
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << testing::ReadFile(dir / "err.txt");
  EXPECT_EQ(testing::ReadFile(dir / "out.txt").find(secret), std::string::npos);
  EXPECT_NE(testing::ReadFile(dir / ".zevarizov/config.toml").find("password = \"" + secret + "\""),
            std::string::npos);
}

}  // namespace
}  // namespace zar
