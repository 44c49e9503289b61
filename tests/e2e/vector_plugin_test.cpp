// Meaning search opened by the built-in vectors plugin, through the built zar and the
// plugin set beside it: a fresh project has "zar.vectors" enabled, its index is created
// and built through the plugin's own actions (on the command line and over HTTP), and
// meaning search answers on both; with the plugins feature off or the plugin disabled it
// is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../plugins/runtime_fixture.h"
#include "base/fsutil.h"
#include "platform/process.h"
#include "served.h"
#include "vectors/store.h"

namespace zar::e2e {
namespace vplugin {
namespace {

using namespace std::chrono_literals;

const std::string kQuery = "fixing a car motor";

struct Output {
  int code = -1;
  std::string out;
  std::string err;
};

class VectorPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kServedZar)) GTEST_SKIP() << "build the zar target first: " << kServedZar;
    ASSERT_EQ(run({"init"}).code, 0);
  }
  void TearDown() override {
    if (port_ > 0) run({"serve", "stop"});
  }
  std::string root() const { return p_.dir.Path(); }

  Output run(std::vector<std::string> args) {
    args.insert(args.begin(), kServedZar);
    std::filesystem::remove(p_.dir / "run.out");
    std::filesystem::remove(p_.dir / "run.err");
    platform::SpawnOptions opts{args,
                                {"PATH=/usr/bin:/bin"},
                                root(),
                                platform::Stdio::Null(),
                                platform::Stdio::File(p_.dir / "run.out"),
                                platform::Stdio::File(p_.dir / "run.err")};
    Output o;
    auto child = platform::Spawn(std::move(opts));
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return o;
    auto st = child->Wait();
    o.code = st && st->exited ? st->code : -1;
    o.out = zar::testing::ReadFile(p_.dir / "run.out");
    o.err = zar::testing::ReadFile(p_.dir / "run.err");
    return o;
  }
  void setPlugins(bool on) {
    const std::filesystem::path p = p_.dir / ".zevarizov/config.toml";
    std::string text = zar::testing::ReadFile(p);
    const size_t s = text.find("[features]\n");
    ASSERT_NE(s, std::string::npos);
    const size_t at = text.find("\nplugins ", s);
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 1, text.find('\n', at + 1) - at - 1, std::string("plugins = ") + (on ? "true" : "false"));
    zar::testing::WriteFile(p, text);
  }
  // Asked through the sqlite3 shell, which waits out the server's write lock.
  bool built() {
    const std::string cmd = "sqlite3 -cmd '.timeout 30000' '" + vectors::FilePath(root(), "docs") +
                            "' 'select built_at is not null from meta' 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[64];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out == "1\n";
  }
  void serve() {
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    Output up = run({"serve", "-d", "--port", std::to_string(port_)});
    ASSERT_EQ(up.code, 0) << up.err;
  }
  Reply meaning() { return Http(port_, "GET", "/api/v1/search?q=fixing%20a%20car%20motor&mode=meaning"); }

  plugins::runtimetest::RuntimeProject p_;
  int port_ = 0;
};

TEST_F(VectorPlugin, AFreshProjectBuildsAnIndexThroughTheIncludedPluginAndSearchesByMeaning) {
  zar::testing::WriteFile(p_.dir / "docs/car.txt", "How to repair the engine of an old automobile in your garage.");
  zar::testing::WriteFile(p_.dir / "docs/cake.txt", "A recipe for a chocolate cake with strawberries and cream.");
  ASSERT_EQ(run({"scan"}).code, 0);
  Output status = run({"plugin", "status", "zar.vectors"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("enabled"), std::string::npos) << status.out;

  Output created =
      run({"plugin", "run", "zar.vectors", "create", R"({"folder":"docs","name":"docs","model":"potion-base-8M"})"});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_NE(created.out.find(R"("id":"docs")"), std::string::npos) << created.out;

  // Refused with the plugins feature off, and with the plugin disabled.
  setPlugins(false);
  Output off = run({"search", "--meaning", kQuery});
  EXPECT_EQ(off.code, 2);
  EXPECT_EQ(off.err, "zar: Razaze Vudodezu is not enabled\n");
  setPlugins(true);

  serve();
  Reply build = Http(port_, "POST", "/api/v1/plugins/zar.vectors/actions/build",
                     {{"Content-Type", "application/json"}}, R"({"input":{"id":"docs"}})");
  EXPECT_EQ(build.status, 200) << build.body;
  bool done = false;
  for (auto until = std::chrono::steady_clock::now() + 120s; !done && std::chrono::steady_clock::now() < until;) {
    done = built();
    if (!done) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(done);
  Reply found = meaning();
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("docs/car.txt"), std::string::npos) << found.body;
  ASSERT_EQ(run({"serve", "stop"}).code, 0);
  port_ = 0;

  Output listed = run({"search", "--meaning", kQuery});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("docs/car.txt"), std::string::npos) << listed.out;
  Output similar = run({"plugin", "run", "zar.vectors", "similar", R"({"id":"docs","path":"docs/car.txt"})"});
  EXPECT_EQ(similar.code, 0) << similar.err;
  EXPECT_NE(similar.out.find("docs/cake.txt"), std::string::npos) << similar.out;

  // A build started by a command that then ends is stopped with it: the command says so
  // exactly when the index is left building (its marker names it), for the next server
  // to resume.
  for (int i = 0; i < 300; ++i) {
    zar::testing::WriteFile(p_.dir / ("docs/more/n" + std::to_string(i) + ".txt"),
                            "Notes number " + std::to_string(i) + " on gardens, engines and recipes.");
  }
  ASSERT_EQ(run({"scan"}).code, 0);
  Output started = run({"plugin", "run", "zar.vectors", "build", R"({"id":"docs"})"});
  ASSERT_EQ(started.code, 0) << started.err;
  const bool left = zar::testing::ReadFile(p_.dir / ".zevarizov/vectors/building") == "docs\n";
  const std::string told = "zar: vector index \"docs\" was still building when the command ended; its build resumes "
                           "at the next zar serve\n";
  EXPECT_EQ(started.err.find(told) != std::string::npos, left) << started.err;

  Output digest = run({"plugin", "--json", "status", "zar.vectors"});
  const size_t at = digest.out.find("\"content_digest\": \"");
  ASSERT_NE(at, std::string::npos) << digest.out;
  const std::string d = digest.out.substr(at + 19, digest.out.find('"', at + 19) - at - 19);
  ASSERT_EQ(run({"plugin", "disable", "zar.vectors", "--digest", d}).code, 0);
  Output disabled = run({"search", "--meaning", kQuery});
  EXPECT_EQ(disabled.code, 2);
  EXPECT_EQ(disabled.err, "zar: Razaze Vudodezu is not enabled\n");
}

}  // namespace
}  // namespace vplugin
}  // namespace zar::e2e
