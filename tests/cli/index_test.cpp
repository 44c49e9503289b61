// The index commands in process: word errors before the project is touched, and the
// commands on a small scanned project; the non-terminal progress throttle.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "../support/file_facts.h"
#include "../support/unprivileged.h"

#include "app/engine.h"
#include "cli/dispatch.h"
#include "cli/commands/index.h"
#include "files/index/store.h"
#include "exec.h"
#include "test_util.h"

namespace zar::cli {
namespace {

using testing::Chdir;
using testing::TempDir;

using testing::Exec;
using testing::Ran;

TEST(IndexCommandsTest, WordErrorsComeBeforeTheProject) {
  TempDir dir;  // no project here: a word error must not reach the discovery
  Chdir in(dir.Path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"info", "foo"}, "zar: unknown flag foo\n"},
      {{"files", "--json", "x"}, "zar: unknown flag x\n"},
      {{"activity", "-v"}, "zar: unknown flag -v\n"},
      {{"stats", "--JSON"}, "zar: unknown flag --JSON\n"},
      {{"media", "photos"}, "zar: unknown flag photos\n"},
      {{"media", "--kind"}, "zar: --kind requires a value\n"},
      {{"media", "--kind=x", "--ext"}, "zar: --ext requires a value\n"},
      {{"search"}, "zar: usage: zar search QUERY [--json] [--meaning|--both]\n"},
      {{"search", "--json", " "}, "zar: usage: zar search QUERY [--json] [--meaning|--both]\n"},
      {{"search", "a", "-x"}, "zar: unknown flag -x\n"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  Ran none = Exec({"info"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "zar: no project found (run zar init)\n");
}

class IndexProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeProject(dir_.Path(), "");
    testing::WriteFile(dir_ / "notes/alpha.md", "# Alpha\nthe quick brown fox\n");
    testing::WriteFile(dir_ / "notes/beta.txt", "nothing to see\n");
    testing::WriteFile(dir_ / "-draft.txt", "a hyphen\n");
  }
  TempDir dir_;
};

TEST_F(IndexProjectTest, ScanThenRead) {
  Chdir in(dir_.Path());
  Ran scan = Exec({"scan", "--json"});  // words after scan are ignored
  ASSERT_EQ(scan.code, 0) << scan.err;
  EXPECT_TRUE(scan.out.starts_with("Files        3\nDirectories  ")) << scan.out;
  EXPECT_NE(scan.out.find("\nDuration     "), std::string::npos);
  // Not a terminal: no escape sequences in the progress.
  EXPECT_EQ(scan.err.find('\033'), std::string::npos) << scan.err;

  Ran files = Exec({"files", "--json"});
  ASSERT_EQ(files.code, 0) << files.err;
  EXPECT_EQ(files.out.front(), '[');
  EXPECT_NE(files.out.find("alpha.md"), std::string::npos);

  Ran info = Exec({"info"});
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_NE(info.out.find("Status:  idle\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Workers: in-process\n"), std::string::npos) << info.out;

  Ran found = Exec({"search", "quick", "brown"});
  ASSERT_EQ(found.code, 0) << found.err;
  EXPECT_NE(found.out.find("alpha.md"), std::string::npos) << found.out;
  Ran json = Exec({"search", "--json", "quick"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"totalFiles\": 1"), std::string::npos) << json.out;

  Ran both = Exec({"search", "--both", "quick"});
  EXPECT_EQ(both.code, 2);
  EXPECT_EQ(both.err, "zar: Razaze Vudodezu is not enabled\n");

  Ran media = Exec({"media", "--json", "--kind="});
  ASSERT_EQ(media.code, 0) << media.err;
  EXPECT_NE(media.out.find("\"files\": []"), std::string::npos) << media.out;

  Ran sounds = Exec({"media", "--json", "--kind", "sounds"});
  ASSERT_EQ(sounds.code, 0) << sounds.err;
  for (const char* kind : {"\"image\"", "\"video\"", "\"audio\"", "\"pdf\""}) {
    EXPECT_NE(sounds.out.find(kind), std::string::npos) << kind << sounds.out;
  }
}

// A word search of a stamped project opens without the parts it does not read and
// answers as a whole engine does; where it would start the first scan, a whole engine
// scans in view and answers.
TEST_F(IndexProjectTest, AWordSearchLeavesPartsOutYetStillScansFirst) {
  Chdir in(dir_.Path());
  std::vector<bool> left_out;
  setEngineOpened([&](const std::shared_ptr<app::Engine>& e) { left_out.push_back(e->PartsLeftOut()); });
  // An engine for the information opens whole on a new project and stamps it.
  zar::testing::AfterFsClockTicks();
  ASSERT_EQ(Exec({"info"}).code, 0);
  ASSERT_EQ(Exec({"info"}).code, 0);
  ASSERT_EQ(left_out, (std::vector<bool>{false, true}));
  left_out.clear();

  Ran first = Exec({"search", "--json", "quick"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("alpha.md"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("\"totalFiles\": 1"), std::string::npos) << first.out;
  EXPECT_NE(first.err.find("Counting "), std::string::npos) << first.err;
  EXPECT_EQ(left_out, (std::vector<bool>{true, false}));

  left_out.clear();
  Ran again = Exec({"search", "--json", "quick"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(left_out, std::vector<bool>{true});
  setEngineOpened(nullptr);
}

// A first scan stopped part-way leaves rows without the home volume's summary: info says
// so, and the next files command finishes the scan in view, with its progress.
TEST_F(IndexProjectTest, InterruptedFirstScanIsReportedAndFinishedWithProgress) {
  Chdir in(dir_.Path());
  {
    // What the scanner's first committed batch leaves: a row, and no summary yet.
    auto st = files::Store::Open(dir_ / ".zevarizov/db/files.sqlite");
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    files::Record r;
    r.Volume = "home";
    r.Path = "@home/notes/alpha.md";
    r.Name = "alpha.md";
    r.Kind = "text";
    r.Modified = base::Time::FromUnix(1700000000);
    ASSERT_TRUE((*st)->Upsert(r).has_value());
    ASSERT_TRUE((*st)->Close().has_value());
  }
  Ran before = Exec({"info"});
  ASSERT_EQ(before.code, 0) << before.err;
  EXPECT_NE(before.out.find("\nScan:    interrupted\n"), std::string::npos) << before.out;
  Ran json = Exec({"info", "--json"});
  EXPECT_NE(json.out.find("\"scanInterrupted\": true"), std::string::npos) << json.out;

  Ran files = Exec({"files"});
  ASSERT_EQ(files.code, 0) << files.err;
  EXPECT_NE(files.out.find("beta.txt"), std::string::npos) << files.out;
  EXPECT_NE(files.err.find("Counting "), std::string::npos) << files.err;

  Ran after = Exec({"info", "--json"});
  EXPECT_EQ(after.out.find("scanInterrupted"), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("\"scannedAt\": null"), std::string::npos) << after.out;
  // Nothing left to scan: no progress at all.
  Ran again = Exec({"files"});
  EXPECT_EQ(again.err, "");
}

// stats prints the project statistics and leaves exactly one cache file, named by the
// identity it stores; a later scan's result replaces the earlier file.
TEST_F(IndexProjectTest, StatsPrintsAndKeepsOneCacheFile) {
  Chdir in(dir_.Path());
  ASSERT_EQ(Exec({"scan"}).code, 0);
  Ran text = Exec({"stats"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("Project: ", 0), 0u) << text.out;
  Ran json = Exec({"stats", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"files\": 3"), std::string::npos) << json.out;
  EXPECT_EQ(Exec({"stats", "--bogus"}).code, 2);

  auto cacheFiles = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / ".zevarizov/cache/stats")) out.push_back(e.path());
    return out;
  };
  auto first = cacheFiles();
  ASSERT_EQ(first.size(), 1u);
  const std::string name = first[0].stem().string();
  EXPECT_EQ(name.size(), 64u);
  std::ifstream f(first[0]);
  std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body.rfind("{\"identity\":\"" + name + "\"", 0), 0u) << body;

  testing::WriteFile(dir_ / "notes/gamma.md", "new\n");
  ASSERT_EQ(Exec({"scan"}).code, 0);
  ASSERT_EQ(Exec({"stats"}).code, 0);
  auto second = cacheFiles();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].stem().string(), name);
}

// What the scan could not read is listed on standard error and counted in the
// summary, and the scan fails; everything it could read is indexed.
TEST_F(IndexProjectTest, UnreadableFolderIsListedAndFailsTheScan) {
  testing::WriteFile(dir_ / "locked/inside.txt", "behind a lock\n");
  const std::string locked = dir_ / "locked";
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  zar::testing::GiveToNobody(dir_.Path());
  zar::testing::ProbeResult probe = zar::testing::RunAsNobody([&](std::string& text) {
    Chdir in(dir_.Path());
    Ran r = Exec({"scan"});
    text = r.out + '\x1f' + r.err;
    return r.code;
  });
  ::chmod(locked.c_str(), 0755);
  const size_t cut = probe.text.find('\x1f');
  ASSERT_NE(cut, std::string::npos) << probe.text;
  const std::string out = probe.text.substr(0, cut), err = probe.text.substr(cut + 1);
  EXPECT_EQ(probe.code, 1) << err;
  EXPECT_TRUE(out.starts_with("Files        3\n")) << out;
  EXPECT_NE(out.find("\nUnreadable   1\n"), std::string::npos) << out;
  EXPECT_NE(err.find("zar: skipped locked: open " + locked + ": permission denied\n"), std::string::npos) << err;
}

// The reading commands in a project this user may not write: another user's project
// (readable by everyone), and the user's own project with its .zevarizov tree made
// read-only. Neither leaves anything in the index folder.
TEST_F(IndexProjectTest, ReadingCommandsWorkWhereTheUserMayNotWrite) {
  testing::WriteFile(dir_ / "old.txt", "gone soon\n");
  {
    Chdir in(dir_.Path());
    Ran scan = Exec({"scan"});
    ASSERT_EQ(scan.code, 0) << scan.err;
    Ran rm = Exec({"rm", "old.txt"});
    ASSERT_EQ(rm.code, 0) << rm.err;
  }
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  const std::string state = dir_ / ".zevarizov";
  const std::string index = testing::ReadFile(state + "/db/files.sqlite");
  auto set_modes = [&](mode_t dirs, mode_t files) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(state)) {
      ::chmod(e.path().c_str(), e.is_directory() ? dirs : files);
    }
    ::chmod(state.c_str(), dirs);
  };
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own read-only tree" : "another user's project");
    if (own) {
      zar::testing::GiveToNobody(dir_.Path());
      set_modes(0555, 0444);
    }
    zar::testing::ProbeResult probe = zar::testing::RunAsNobody([&](std::string& text) {
      Chdir in(dir_.Path());
      struct Want {
        std::vector<std::string> args;
        std::string shows;
      } wants[] = {{{"search", "quick"}, "alpha.md"},
                   {{"files"}, "beta.txt"},
                   {{"info", "--json"}, "\"scannedAt\""},
                   {{"activity"}, "Deleted  1"},
                   {{"trash", "list"}, "@home/old.txt"}};
      for (const Want& w : wants) {
        Ran r = Exec(w.args);
        if (r.code != 0 || r.out.find(w.shows) == std::string::npos) {
          text += w.args[0] + " exited " + std::to_string(r.code) + ": " + r.err + r.out;
        }
      }
      return text.empty() ? 0 : 1;
    });
    EXPECT_EQ(probe.code, 0) << probe.text;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(state + "/db")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    // The scan and the trash wrote these (no picture was drawn, so there is no thumbnail
    // store; the stamp is the last writer's sound close); the reading commands add
    // nothing beside them.
    EXPECT_EQ(left,
              (std::vector<std::string>{"files.sqlite", "files.sqlite-sound", "trash.sqlite", "types.sqlite"}));
    EXPECT_EQ(testing::ReadFile(state + "/db/files.sqlite"), index);
    struct stat sb;
    ASSERT_EQ(::stat((state + "/db").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, own ? 0555u : 0755u);
  }
  set_modes(0755, 0644);
}

// A file index overwritten by garbage or cut off in the middle of a page: every command
// names the file and says how a scan rebuilds it, and that advice works. Bytes
// overwritten inside one page are found by every command that opens the index to write
// (a scan never reports success over it).
TEST_F(IndexProjectTest, DamagedIndexNamesTheFileAndHowToRebuildIt) {
  Chdir in(dir_.Path());
  Ran scan = Exec({"scan"});
  ASSERT_EQ(scan.code, 0) << scan.err;
  const std::string index = dir_ / ".zevarizov/db/files.sqlite";
  const std::string good = testing::ReadFile(index);
  ASSERT_GT(good.size(), 16u * 4096);
  const std::string named = " (damaged database file \"" + index +
                            "\"; a scan rebuilds this file index: remove it together with files.sqlite-wal and "
                            "files.sqlite-shm beside it, then run zar scan)\n";
  std::string overwritten = good;
  overwritten.replace(3 * 16384, 64, std::string(64, '\x5a'));  // the b-tree header of the fourth page
  using Args = std::vector<std::string>;
  const std::vector<Args> every = {{"search", "quick"}, {"files"}, {"info"}, {"scan"}};
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Args> refused;
  } cases[] = {
      {"garbage", std::string(good.size(), '\x5a'), every},
      {"truncated", good.substr(0, good.size() / 2 + 1000), every},
      {"page overwritten", overwritten, {{"scan"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(index, c.bytes);
    for (const Args& args : c.refused) {
      Ran r = Exec(args);
      EXPECT_EQ(r.code, 1) << args[0];
      EXPECT_TRUE(r.err.starts_with("zar: ") && r.err.ends_with(named)) << args[0] << ": " << r.err;
    }
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(index + suffix);
    ASSERT_EQ(Exec({"scan"}).code, 0);
    Ran found = Exec({"search", "quick"});
    EXPECT_EQ(found.code, 0) << found.err;
    EXPECT_NE(found.out.find("alpha.md"), std::string::npos) << found.out;
  }
}

TEST(ProgressThrottleTest, OneLinePerPhaseEveryTwoSecondsFromItsStart) {
  using std::chrono::milliseconds;
  base::Time t0 = base::Time::Now();
  ProgressThrottle th;
  EXPECT_FALSE(th.Due("counting", t0));  // a phase's first moment says nothing yet
  EXPECT_FALSE(th.Due("counting", t0.Add(milliseconds(1999))));
  EXPECT_TRUE(th.Due("counting", t0.Add(milliseconds(2000))));
  EXPECT_FALSE(th.Due("inspecting", t0.Add(milliseconds(2001))));
  EXPECT_FALSE(th.Due("inspecting", t0.Add(milliseconds(3000))));
  EXPECT_TRUE(th.Due("inspecting", t0.Add(milliseconds(4001))));
  EXPECT_FALSE(th.Due("counting", t0.Add(milliseconds(4002))));
}

TEST_F(IndexProjectTest, ScanProgressOffATerminalShowsEachPhaseOutcome) {
  for (int i = 0; i < 120; ++i) testing::WriteFile(dir_ / ("many/f" + std::to_string(i) + ".txt"), "file");
  Chdir in(dir_.Path());
  Ran scanned = Exec({"scan"});
  ASSERT_EQ(scanned.code, 0) << scanned.err;
  std::vector<std::string> lines = base::Split(scanned.err, "\n");
  ASSERT_FALSE(lines.empty());
  // The count reached, never the walk's first moment; no phase back at nought.
  EXPECT_TRUE(base::HasPrefix(lines[0], "Counting  ")) << scanned.err;
  EXPECT_EQ(lines[0].find("Counting  1 files in 1 folders"), std::string::npos) << scanned.err;
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find(" 0 / "), std::string::npos) << scanned.err;
    EXPECT_EQ(l.find("  0 files"), std::string::npos) << scanned.err;
  }
  EXPECT_NE(scanned.err.find("Writing index"), std::string::npos) << scanned.err;
}

}  // namespace
}  // namespace zar::cli
