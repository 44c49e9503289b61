// The site commands of the built binary on a project made by `zar init`: the starter
// tree compiled and assembled, a live page answered as JSON, and `live --listen` serving
// one tree or the [[sites]] bindings until SIGINT ends it cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "served.h"

namespace zar::e2e {
namespace {

class SiteCommands : public ServedProject {
 protected:
  // Runs zar to completion with its standard output kept in out.
  int Run(std::vector<std::string> args, std::string& out) {
    args.insert(args.begin(), kServedZar);
    // The output files are appended to: each run starts them afresh.
    std::filesystem::remove(dir_ / "cmd.out");
    std::filesystem::remove(dir_ / "cmd.err");
    platform::SpawnOptions opts{args,
                                {"PATH=/usr/bin:/bin"},
                                dir_.Path(),
                                platform::Stdio::Null(),
                                platform::Stdio::File(dir_ / "cmd.out"),
                                platform::Stdio::File(dir_ / "cmd.err")};
    auto child = platform::Spawn(std::move(opts));
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return -1;
    auto st = child->Wait();
    out = zar::testing::ReadFile(dir_ / "cmd.out");
    return st && st->exited ? st->code : -1;
  }

  // Starts `zar live ARGS... --listen --port P`, waits for a 200 at /, then interrupts it
  // and expects a clean exit within 5 s with the banner naming tree_line.
  void ListenAndInterrupt(std::vector<std::string> args, const std::string& tree_line) {
    int port = FreePort();
    ASSERT_GT(port, 0);
    args.insert(args.begin(), {kServedZar, "live"});
    args.insert(args.end(), {"--listen", "--port", std::to_string(port)});
    std::filesystem::remove(dir_ / "live.out");
    std::filesystem::remove(dir_ / "live.err");
    platform::SpawnOptions opts{args,
                                {"PATH=/usr/bin:/bin"},
                                dir_.Path(),
                                platform::Stdio::Null(),
                                platform::Stdio::File(dir_ / "live.out"),
                                platform::Stdio::File(dir_ / "live.err")};
    auto child = platform::Spawn(std::move(opts));
    ASSERT_TRUE(child) << child.error().Message();
    Reply home;
    for (int i = 0; i < 200 && home.status == 0; ++i) {
      home = Http(port, "GET", "/");
      if (home.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(home.status, 200) << zar::testing::ReadFile(dir_ / "live.err");
    EXPECT_NE(home.body.find("<title>Home</title>"), std::string::npos) << home.body;

    ASSERT_TRUE(child->Kill(SIGINT));
    auto ended = child->WaitFor(std::chrono::seconds(5));
    ASSERT_TRUE(ended && ended->has_value()) << "live did not stop within 5 s";
    EXPECT_TRUE((*ended)->Success()) << (*ended)->String();
    EXPECT_EQ(zar::testing::ReadFile(dir_ / "live.out"), "");
    EXPECT_EQ(zar::testing::ReadFile(dir_ / "live.err"), "Live site\nProject: " + dir_.Path() + "\nTree: " +
                                                              tree_line + "\nListening: http://127.0.0.1:" +
                                                              std::to_string(port) + "\n");
  }
};

TEST_F(SiteCommands, CompileAssembleAndLivePage) {
  std::string out;
  ASSERT_EQ(Run({"create", "site.sitetree"}, out), 0) << zar::testing::ReadFile(dir_ / "cmd.err");
  ASSERT_EQ(Run({"compile"}, out), 0) << zar::testing::ReadFile(dir_ / "cmd.err");
  EXPECT_EQ(out, "Wrote site/ (1 pages)\n");
  std::filesystem::remove(dir_ / "site/index.html");
  ASSERT_EQ(Run({"assemble"}, out), 0) << zar::testing::ReadFile(dir_ / "cmd.err");
  EXPECT_EQ(out, "Assembled site/ (1 pages)\n");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "site/index.html"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "site/sitemap.xml"));

  EXPECT_EQ(Run({"live", "site.sitetree", "--path", "/nope", "--json"}, out), 0);
  EXPECT_NE(out.find("\n  \"status\": 404\n}\n"), std::string::npos) << out;
}

TEST_F(SiteCommands, ListenServesUntilInterrupted) {
  std::string out;
  ASSERT_EQ(Run({"create", "site.sitetree"}, out), 0) << zar::testing::ReadFile(dir_ / "cmd.err");
  ListenAndInterrupt({"site.sitetree"}, "site.sitetree");

  std::ofstream(dir_ / ".zevarizov/config.toml", std::ios::app)
      << "\n[[sites]]\nhost = \"127.0.0.1\"\ntree = \"site.sitetree\"\n";
  ListenAndInterrupt({}, "[[sites]]");
}

}  // namespace
}  // namespace zar::e2e
