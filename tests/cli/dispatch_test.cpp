#include "cli/dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <sstream>

#include "cli/help.h"
#include "cli/output.h"
#include "exec.h"
#include "test_util.h"
#include "version/version.h"

namespace zar::cli {
namespace {

using testing::Chdir;
using testing::TempDir;

using testing::Ran;

Ran ExecArgv(std::vector<std::string> args, int in_fd = 0) {
  std::ostringstream out, err;
  int code = run(out, err, args, in_fd);
  return {code, out.str(), err.str()};
}

std::string GeneralHelp(const config::Features& f = config::Defaults().Features) {
  std::ostringstream out;
  printHelp(out, "zar", f);
  return out.str();
}

std::string Usage(std::string_view word) {
  std::ostringstream out;
  EXPECT_TRUE(printCommandHelp(out, word)) << word;
  return out.str();
}

// Every test runs outside any project unless it makes one.
class DispatchTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Chdir cd_{dir_.Path()};
};

TEST_F(DispatchTest, ParseGlobal) {
  struct Case {
    std::vector<std::string> words;
    std::string root;
    bool help, version;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "", false, false, {}},
      {{"--"}, "", false, false, {}},
      {{"--", "--root", "x"}, "", false, false, {"--root", "x"}},
      {{"--root", "-p", "info"}, "-p", false, false, {"info"}},
      {{"--root=", "info"}, "", false, false, {"info"}},
      {{"--root=a=b", "--root", "c", "scan"}, "c", false, false, {"scan"}},
      {{"-h", "--version", "scan", "--root", "x"}, "", true, true, {"scan", "--root", "x"}},
      {{"--json", "--help"}, "", false, false, {"--json", "--help"}},
  };
  for (const Case& c : cases) {
    auto g = parseGlobal(c.words);
    ASSERT_TRUE(g) << ::testing::PrintToString(c.words);
    EXPECT_EQ(g->root, c.root);
    EXPECT_EQ(g->help, c.help);
    EXPECT_EQ(g->version, c.version);
    EXPECT_EQ(g->rest, c.rest) << ::testing::PrintToString(c.words);
  }
  auto bad = parseGlobal(std::vector<std::string>{"--root"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "--root requires a path");
}

TEST_F(DispatchTest, LinesAndTheirResults) {
  const std::string help = GeneralHelp();
  const std::string version = version::String() + "\n";
  const std::string scan_usage = Usage("scan");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, 0, help, ""},
      {{"zar"}, 0, help, ""},
      {{"zar", "--"}, 0, help, ""},
      {{"zar", "help"}, 0, help, ""},
      {{"zar", "-h"}, 0, help, ""},
      {{"zar", "--", "-h"}, 0, help, ""},
      {{"zar", "--version", "scan"}, 0, version, ""},
      {{"zar", "version", "extra"}, 0, version, ""},
      {{"zar", "--root"}, 2, "", "zar: --root requires a path\n"},
      {{"zar", "--root=", "grab"}, 2, "", "usage: zar [--root PROJECT] grab validate|run FILE.zizozaz [--json]\n"},
      {{"zar", "--json"}, 2, "", "zar: unknown command \"--json\"\n"},
      {{"zar", "Scan"}, 2, "", "zar: unknown command \"Scan\"\n"},
      {{"zar", "a\"b\x01"}, 2, "", "zar: unknown command \"a\\\"b\\x01\"\n"},
      {{"zar", "-h", "scan"}, 0, scan_usage, ""},
      {{"zar", "scan", "-h"}, 0, scan_usage, ""},
      {{"zar", "scan", "x", "--help"}, 0, scan_usage, ""},
      {{"zar", "help", "scan", "extra"}, 0, scan_usage, ""},
      {{"zar", "--", "--help", "scan"}, 0, scan_usage, ""},
      {{"zar", "crdt", "--", "-h"}, 2, "", "zar: unknown flag --\n"},
      {{"zar", "grab", "a", "b", "c"}, 2, "", "usage: zar [--root PROJECT] grab validate|run FILE.zizozaz [--json]\n"},
      {{"zar", "help", "worker"}, 2, "", "zar: unknown command \"worker\"\n"},
      {{"zar", "help", "nosuch", "--help"}, 2, "", "zar: unknown command \"nosuch\"\n"},
      {{"zar", "nosuch", "--help"}, 2, "", "zar: unknown command \"nosuch\"\n"},
      {{"zar", "ask", "why"},
       2,
       "",
       "zar: ask was removed; this binary does not run language models. zar llms prints the inbound project "
       "map.\n"},
      {{"zar", "help", "ask"}, 0, Usage("ask"), ""},
      {{"zar", "completion"}, 2, "", "zar: usage: zar completion bash|zsh|fish\n"},
  };
  for (const Case& c : cases) {
    Ran r = ExecArgv(c.args);
    std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << line;
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
}

TEST_F(DispatchTest, EveryDispatchedWordReachesAHandler) {
  // The words of the dispatch table that have no subsystem in this build yet.
  for (std::string_view w :
       {"plugin"}) {
    Ran r = ExecArgv({"zar", std::string(w)});
    EXPECT_EQ(r.code, 1) << w;
    EXPECT_EQ(r.err, "zar: " + std::string(w) + " is not available in this build\n");
  }
  for (std::string_view w : {"completion", "init", "user", "info", "scan", "search", "files", "media", "stats",
                              "activity", "serve", "llms", "agent", "cache", "config", "host", "link", "refs",
                              "type", "canvas", "crdt", "cp", "mv", "rm", "mkdir", "create", "trash", "volume",
                              "play", "compile", "assemble", "live", "convert", "plugin-worker", "hub", "extension",
                              "multiplayer", "maps", "sync", "grab", "catalog", "executable"}) {
    EXPECT_NE(handlerFor(w), nullptr) << w;
    EXPECT_NE(handlerFor(w), &notBuilt) << w;
  }
  EXPECT_EQ(handlerFor("Completion"), nullptr);
}

TEST_F(DispatchTest, GatesOffRefuseBeforeTheHandlerButNotHelp) {
  TempDir proj;
  testing::MakeProject(proj.Path(), "[features]\ncanvases = false\n");
  const std::string refusal = "zar: canvases is off ([features] canvases = false)\n";
  {
    Chdir in(proj.Path());
    Ran r = ExecArgv({"zar", "canvas", "list"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ExecArgv({"zar", "canvas", "--help"}).out, Usage("canvas"));
    EXPECT_EQ(ExecArgv({"zar", "help", "canvas"}).out, Usage("canvas"));
    // Another command's switch leaves convert alone: its own word check answers.
    EXPECT_EQ(ExecArgv({"zar", "convert", "a"}).err, "zar: usage: zar convert SRC DEST\n");
    std::string help = ExecArgv({"zar"}).out;
    EXPECT_EQ(help.find("  canvas "), std::string::npos);
    EXPECT_NE(help.find("  catalog "), std::string::npos);
  }
  // From outside the project the gate follows --root.
  EXPECT_EQ(ExecArgv({"zar", "--root", proj.Path(), "canvas"}).err, refusal);
  EXPECT_EQ(ExecArgv({"zar", "--root=" + proj.Path()}).out.find("  canvas "), std::string::npos);
  // Outside any project, or with --root naming no project, nothing is refused.
  EXPECT_EQ(ExecArgv({"zar", "canvas", "list"}).err, "zar: no project found (run zar init)\n");
  EXPECT_EQ(ExecArgv({"zar", "--root", dir_.Path(), "canvas", "list"}).code, 1);
}

TEST_F(DispatchTest, BrokenConfigRefusesNothingAndListsEverything) {
  TempDir proj;
  testing::MakeProject(proj.Path(), "[features]\ncanvases = \"no\"\n");
  Chdir in(proj.Path());
  ASSERT_FALSE(featuresOrDefault(""));
  EXPECT_EQ(ExecArgv({"zar", "canvas", "list"}).code, 1);
  EXPECT_EQ(ExecArgv({"zar"}).out, GeneralHelp());
  EXPECT_EQ(listedCommands().size(), 38u);
}

TEST_F(DispatchTest, ListedCommandsFollowTheSwitches) {
  auto all = listedCommandsFor(config::Defaults().Features);
  ASSERT_EQ(all.size(), 38u);
  EXPECT_EQ(all.front(), "init");
  EXPECT_EQ(all.back(), "help");
  for (std::string_view hidden : {"cache", "refs", "extension", "grab", "hub", "multiplayer", "worker", "ask"})
    EXPECT_EQ(std::count(all.begin(), all.end(), hidden), 0) << hidden;

  config::Features off = config::Defaults().Features;
  off.Canvases = off.Convert = off.Plugins = false;
  off.Tags = false;  // gates no command
  auto some = listedCommandsFor(off);
  EXPECT_EQ(some.size(), 35u);
  for (std::string_view gone : {"canvas", "convert", "plugin"})
    EXPECT_EQ(std::count(some.begin(), some.end(), gone), 0) << gone;
}

TEST_F(DispatchTest, FlagJSON) {
  using V = std::vector<std::string>;
  EXPECT_EQ(flagJSON(V{}).value(), false);
  EXPECT_EQ(flagJSON(V{"--json", "--json"}).value(), true);
  for (const V& bad : {V{"notes/a.md"}, V{"--json", "-j"}, V{"--JSON"}}) {
    auto r = flagJSON(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unknown flag " + bad.back());
  }
}

struct Shown {
  std::string Name;
  std::map<std::string, int> Counts;
  std::optional<std::vector<std::string>> Tags;
  double Ratio = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &Shown::Name), json::Field("counts", &Shown::Counts),
                        json::Field("tags", &Shown::Tags), json::Field("ratio", &Shown::Ratio));
  }
};

TEST_F(DispatchTest, WriteJSON) {
  std::ostringstream out, err;
  Shown v{"<a&b>", {{"z", 1}, {"a", 2}}, std::nullopt, 0.5};
  EXPECT_EQ(writeJSON(out, err, v), 0);
  EXPECT_EQ(out.str(),
            "{\n  \"name\": \"\\u003ca\\u0026b\\u003e\",\n  \"counts\": {\n    \"a\": 2,\n    \"z\": 1\n  },\n"
            "  \"tags\": null,\n  \"ratio\": 0.5\n}\n");
  EXPECT_EQ(err.str(), "");

  // An encoding failure writes nothing on stdout.
  std::ostringstream out2, err2;
  v.Ratio = std::nan("");
  EXPECT_EQ(writeJSON(out2, err2, v), 1);
  EXPECT_EQ(out2.str(), "");
  EXPECT_TRUE(err2.str().starts_with("zar: ")) << err2.str();

  // So does a writer that refuses the bytes.
  std::ostringstream broken, err3;
  broken.setstate(std::ios::badbit);
  v.Ratio = 1;
  EXPECT_EQ(writeJSON(broken, err3, v), 1);
  EXPECT_TRUE(err3.str().starts_with("zar: write stdout")) << err3.str();
}

TEST_F(DispatchTest, WorkerRefusesAConsoleAndWantsItsProtocol) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Ran at_console = ExecArgv({"zar", "worker"}, slave);
  ::close(master);
  ::close(slave);
  EXPECT_EQ(at_console.code, 2);
  EXPECT_EQ(at_console.err, "zar: worker is started by zar serve, not by hand: it speaks a pipe protocol on stdin\n");

  // On a pipe it speaks the protocol: the hello, one reply per call, exit 0 at the end
  // of input and 1 (stdout left as it was) for input that is not JSON.
  const std::string hello_end =
      ",\"kinds\":[\"draw.video\",\"draw.still\",\"draw.raster\",\"convert\",\"draw.executable-poster\"]}\n";
  struct Case {
    std::string input;
    int code;
    std::string replies, err;
  };
  for (const Case& c : std::vector<Case>{
           {"", 0, "", ""},
           {"{\"id\":0,\"req\":{\"kind\":\"Convert\",\"root\":\"/\",\"path\":\"\"}}\n", 0,
            "{\"id\":0,\"error\":\"jobs: unknown kind \\\"Convert\\\"\"}\n", ""},
           {"not json\n", 1, "", "zar: worker: invalid character 'o' in literal null (expecting 'u')\n"},
       }) {
    SCOPED_TRACE(c.input);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    Ran piped = ExecArgv({"zar", "worker"}, fds[0]);
    ::close(fds[0]);
    EXPECT_EQ(piped.code, c.code);
    EXPECT_TRUE(piped.out.starts_with("{\"proto\":1,\"version\":\"")) << piped.out;
    auto first = piped.out.find('\n');
    ASSERT_NE(first, std::string::npos);
    EXPECT_TRUE(piped.out.substr(0, first + 1).ends_with(hello_end)) << piped.out;
    EXPECT_EQ(piped.out.substr(first + 1), c.replies);
    EXPECT_EQ(piped.err, c.err);
  }
}

TEST_F(DispatchTest, PluginWorkerRefusesAConsoleAndGreetsAPipe) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Ran at_console = ExecArgv({"zar", "plugin-worker"}, slave);
  ::close(master);
  ::close(slave);
  EXPECT_EQ(at_console.code, 2);
  EXPECT_EQ(at_console.err,
            "zar: plugin-worker is started by the plugin runtime, not by hand: it speaks a frame protocol on stdin\n");

  // On a pipe that ends at once: the hello frame goes out, then the missing parent hello ends it.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  Ran piped = ExecArgv({"zar", "plugin-worker"}, fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(piped.code, 1);
  EXPECT_NE(piped.out.find("\"messageId\":\"w-hello-1\""), std::string::npos) << piped.out;
  EXPECT_EQ(piped.err, "zar: plugin-worker: read parent hello: EOF\n");
}

}  // namespace
}  // namespace zar::cli
