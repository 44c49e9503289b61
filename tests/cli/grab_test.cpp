// `zar grab` in process: its words, checked before any project is looked for, the
// validation message, and runs against the loopback HTTPS collection peer standing in
// for public hosts, with their summaries, exit codes and progress lines; an interrupt
// is sent to a run in a child process, whose only thread blocks it for the watcher.
#include "cli/commands/grab.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../zizozaz/collection_peer.h"
#include "exec.h"
#include "test_util.h"

namespace zar::cli {
namespace {

using testing::Exec;
using testing::Ran;
using zizozaz::testpeer::CollectionPeer;


std::string definition(const std::string& first_url, const std::string& second_url) {
  return R"({"schema":"zar.grab/v1","name":"News","sources":[)"
         R"({"id":"news","url":")" + first_url + R"(","type":"rss","output":{"path":"feeds/news.json","format":"json"}},)"
         R"({"id":"other","url":")" + second_url + R"(","type":"rss","output":{"path":"feeds/other.json","format":"json"}}]})";
}

TEST(GrabWords, UsageNeedsNoProject) {
  testing::TempDir dir;
  testing::Chdir in(dir.Path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"grab", "run"}, {"grab", "run", "a.zizozaz", "b.zizozaz"}, {"grab"},
        {"grab", "check", "a.zizozaz"}, {"grab", "--json", "validate"}}) {
    Ran r = Exec(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "usage: zar [--root PROJECT] grab validate|run FILE.zizozaz [--json]\n");
    EXPECT_EQ(r.out, "");
  }
}

class Grab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new CollectionPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(peer_->ok());
    peer_->Serve("rss.xml", zizozaz::testpeer::SampleRSS());
    testing::MakeProject(dir_.Path(), "");
    peer_->Clear();
  }
  Ran grab(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = cmdGrab(out, err, dir_.Path(), args);
    return {code, out.str(), err.str()};
  }

  static CollectionPeer* peer_;
  testing::TempDir dir_;
};

CollectionPeer* Grab::peer_ = nullptr;

TEST_F(Grab, ValidateMakesNoRequest) {
  testing::WriteFile(dir_ / "news.zizozaz", definition("https://feeds.test/rss.xml", "https://other.test/rss.xml"));
  Ran r = grab({"validate", "news.zizozaz"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Valid .zizozaz collection \"News\" (2 sources). No network requests were made.\n");
  Ran j = grab({"--json", "validate", "news.zizozaz"});
  EXPECT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.out, "{\n  \"valid\": true,\n  \"name\": \"News\",\n  \"sources\": 2\n}\n");
  EXPECT_TRUE(peer_->Requests().empty());
  for (const char* name : {"news.json", "news.ZIZOZAZ.txt"}) {
    testing::WriteFile(dir_ / name, "{}");
    Ran bad = grab({"validate", name});
    EXPECT_EQ(bad.code, 1) << name;
    EXPECT_EQ(bad.err, "zar: collection path must end in .zizozaz\n");
  }
  testing::WriteFile(dir_ / "Loud.ZIZOZAZ", definition("https://feeds.test/rss.xml", "https://other.test/rss.xml"));
  EXPECT_EQ(grab({"validate", "Loud.ZIZOZAZ"}).code, 0);
}

TEST_F(Grab, RunsPrintEverySourceAndExitOnTheirStatus) {
  testing::WriteFile(dir_ / "news.zizozaz", definition("https://feeds.test/rss.xml", "https://other.test/missing.xml"));
  Ran r = grab({"run", "news.zizozaz"});
  EXPECT_EQ(r.code, 1);
  std::istringstream lines(r.out);
  std::string summary, first, second;
  std::getline(lines, summary);
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(summary, "News: partial (2/2 sources)");
  EXPECT_EQ(first.rfind("  news             complete   records=", 0), 0u) << first;
  EXPECT_EQ(second.rfind("  other            failed     records=0 +0 ~0 -0 error=", 0), 0u) << second;
  EXPECT_EQ(r.err.rfind("validation (0/2)\nnews: fetching (0/2)\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("other: fetching (1/2)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("partial (2/2)\n"), std::string::npos) << r.err;

  testing::WriteFile(dir_ / "news.zizozaz",
                     definition("https://feeds.test/missing.xml", "https://other.test/missing.xml"));
  Ran failed = grab({"run", "news.zizozaz", "--json"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "");
  EXPECT_NE(failed.out.find("\"status\": \"failed\""), std::string::npos) << failed.out;

  testing::WriteFile(dir_ / "news.zizozaz", definition("https://feeds.test/rss.xml", "https://other.test/rss.xml"));
  Ran ok = grab({"--json", "run", "news.zizozaz"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  EXPECT_NE(ok.out.find("\"status\": \"complete\""), std::string::npos) << ok.out;
}

TEST_F(Grab, RunPrintsTheWarningsOfItsSources) {
  peer_->Serve("skips.xml", "<rss version=\"2.0\"><channel><title>t</title><item><title>no id</title></item>"
                            "<item><guid>g1</guid></item></channel></rss>");
  testing::WriteFile(dir_ / "news.zizozaz", definition("https://feeds.test/skips.xml", "https://other.test/rss.xml"));
  Ran r = grab({"run", "news.zizozaz"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("zar: news: RSS item missing GUID and URL; skipped\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("zar: other:"), std::string::npos) << r.err;
  // A definition of its own, so the feed is fetched afresh rather than answered 304.
  testing::WriteFile(dir_ / "again.zizozaz", definition("https://feeds.test/skips.xml", "https://other.test/rss.xml"));
  Ran j = grab({"run", "again.zizozaz", "--json"});
  EXPECT_EQ(j.err, "");
  EXPECT_NE(j.out.find("\"RSS item missing GUID and URL; skipped\""), std::string::npos) << j.out;
}

// FILE as a shell user types it, from the project root and from a sub-folder; it is
// always read from the project root, and errors name project paths only.
TEST_F(Grab, FileInTheFormsAShellUserTypes) {
  std::filesystem::create_directories(dir_ / "defs");
  testing::WriteFile(dir_ / "defs/real.zizozaz",
                     definition("https://feeds.test/rss.xml", "https://other.test/rss.xml"));
  const std::string valid = "Valid .zizozaz collection \"News\" (2 sources). No network requests were made.\n";
  const std::string abs = dir_ / "defs/real.zizozaz";
  const std::string hint = " (paths are relative to the project root; did you mean defs/real.zizozaz?)";
  struct Case {
    std::string cwd, file, err;  // err "": valid
  } cases[] = {
      {"", "defs/real.zizozaz", ""},
      {"", "./defs/real.zizozaz", ""},
      {"", abs, ""},
      {"", "../defs/real.zizozaz", "zar: path must be normalized and remain inside the project\n"},
      {"", "defs/none.zizozaz",
       "zar: read .zizozaz definition: lstat defs/none.zizozaz: no such file or directory\n"},
      {"", "_zizozaz/collections/sched.zizozaz",
       "zar: read .zizozaz definition: lstat _zizozaz/collections/sched.zizozaz: no such file or directory\n"},
      {"defs", "defs/real.zizozaz", ""},
      {"defs", abs, ""},
      {"defs", "real.zizozaz", "zar: read .zizozaz definition: lstat real.zizozaz: no such file or directory" + hint + "\n"},
      {"defs", "./real.zizozaz", "zar: read .zizozaz definition: lstat real.zizozaz: no such file or directory" + hint + "\n"},
      // Found nowhere: no guess to offer.
      {"defs", "none.zizozaz", "zar: read .zizozaz definition: lstat none.zizozaz: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    testing::Chdir in(c.cwd.empty() ? dir_.Path() : dir_ / c.cwd);
    Ran r = grab({"validate", c.file});
    if (c.err.empty()) {
      EXPECT_EQ(r.code, 0) << c.cwd << " " << c.file << ": " << r.err;
      EXPECT_EQ(r.out, valid) << c.cwd << " " << c.file;
    } else {
      EXPECT_EQ(r.code, 1) << c.cwd << " " << c.file;
      EXPECT_EQ(r.err, c.err) << c.cwd << " " << c.file;
    }
    EXPECT_EQ(r.err.find(dir_.Path()), std::string::npos) << r.err;
  }
  testing::Chdir in(dir_ / "defs");
  Ran run = grab({"run", "./../defs/real.zizozaz"});
  EXPECT_EQ(run.err, "zar: path must be normalized and remain inside the project\n");
  Ran ran = grab({"run", abs});
  EXPECT_EQ(ran.code, 0) << ran.err;
}

TEST_F(Grab, AnInterruptCancelsTheRun) {
  testing::WriteFile(dir_ / "news.zizozaz",
                     definition("https://feeds.test/gate/never/rss.xml", "https://other.test/rss.xml"));
  const std::string out = dir_ / "out.txt";
  const std::string err = dir_ / "err.txt";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The only thread of the child: the watcher blocks the signals here before any
    // other thread starts.
    std::ostringstream o, e;
    const std::vector<std::string> args = {"run", "news.zizozaz"};
    int code = cmdGrab(o, e, dir_.Path(), args);
    testing::WriteFile(out, o.str());
    testing::WriteFile(err, e.str());
    ::_exit(code);
  }
  bool seen = false;
  for (int i = 0; i < 3000 && !seen; ++i) {
    for (const json::Value& req : peer_->Requests()) {
      const json::Value* p = req.Get("path");
      if (p && p->AsString() == "/gate/never/rss.xml") seen = true;
    }
    if (!seen) ::usleep(20000);
  }
  EXPECT_TRUE(seen);
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string printed = testing::ReadFile(out);
  EXPECT_EQ(printed.rfind("News: canceled (1/2 sources)\n  news             canceled   ", 0), 0u) << printed;
}

}  // namespace
}  // namespace zar::cli
