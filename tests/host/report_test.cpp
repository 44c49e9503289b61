#include "host/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "../support/env.h"
#include "../support/tempdir.h"
#include "base/strings.h"
#include "files/index/errors.h"

namespace zar::host {
namespace {

using testing::TempDir;

using zar::testing::ScopedEnv;

// A program named name in bin that writes its arguments, NUL-separated, to log.
void fakeProgram(const std::string& bin, const std::string& name, const std::string& log) {
  testing::WriteFile(bin + "/" + name,
                     "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + log + ".part' && /bin/mv '" + log + ".part' '" + log + "'\n",
                     0755);
}

std::vector<std::string> recorded(const std::string& log) {
  for (int i = 0; i < 500 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!std::filesystem::exists(log)) return {"<never ran>"};
  auto parts = base::Split(testing::ReadFile(log), std::string_view("\0", 1));
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

TEST(HostReport, RowsInOrderWithPluginOpenerAndModules) {
  TempDir tmp;
  ScopedEnv path("PATH", tmp / "bin");
  ScopedEnv gs("ZAR_GS_MODULE", tmp.Path());
  ::unsetenv("ZAR_FFMPEG_MODULE");
  ::unsetenv("ZAR_VISION_HELPER");
  std::vector<std::string> ids;
  auto rows = Report(tmp.Path(), 0, {PluginOpener{"px", "Plugin X", "", "acme.x", {"px"}, {}, {}, false}});
  for (const Entry& e : rows) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"desktop", "code", "cursor", "gimp", "inkscape", "libreoffice", "blender",
                                           "vlc", "mpv", "px", "tasklist", "ffmpeg-module", "gs-module",
                                           "vision-helper", "cpu-cores", "jobs-workers", "wasm-cache"}));
  EXPECT_TRUE(rows[0].Present);
  EXPECT_EQ(rows[0].Path, "xdg-open");
  EXPECT_FALSE(rows[1].Present);
  EXPECT_EQ(rows[9].Note, "from plugin acme.x");
  EXPECT_EQ(rows[9].PluginID, "acme.x");
  EXPECT_EQ(rows[11].Path, "built-in");
  EXPECT_TRUE(rows[11].Present);
  EXPECT_FALSE(rows[12].Present);
  EXPECT_EQ(rows[12].Path, tmp.Path());
  EXPECT_FALSE(rows[13].Present);
  EXPECT_TRUE(rows[13].Path.empty());
  EXPECT_FALSE(rows[16].Present);
  EXPECT_EQ(rows[16].Path, tmp / ".zevarizov/cache/wasm");
  EXPECT_EQ(Report(tmp.Path(), 0, {}).size(), 16u);

  testing::WriteFile(tmp / ".zevarizov/cache/wasm/m.bin", "x");
  EXPECT_TRUE(Report(tmp.Path(), 0, {}).back().Present);
}

TEST(HostReport, JobWorkersValue) {
  struct Case {
    int workers, procs;
    std::string value;
  };
  for (const Case& c : {Case{0, 6, "3 (auto)"}, Case{0, 1, "1 (auto)"}, Case{0, 32, "4 (auto)"}, Case{7, 2, "7"},
                        Case{-1, 4, "in-process"}}) {
    EXPECT_EQ(workersValue(c.workers, c.procs).first, c.value) << c.workers << "/" << c.procs;
  }
  EXPECT_EQ(workersValue(-1, 4).second, "negative [jobs] workers keeps media work in the server");
}

TEST(HostOpen, RulesAndErrors) {
  TempDir tmp;
  ScopedEnv path("PATH", tmp / "bin");
  fakeProgram(tmp / "bin", "gimp", tmp / "gimp.log");
  fakeProgram(tmp / "bin", "code", tmp / "code.log");
  testing::WriteFile(tmp / "root/photo.JPG", "x");
  testing::WriteFile(tmp / "root/notes.txt", "x");
  testing::WriteFile(tmp / "root/README", "x");
  std::filesystem::create_directory(tmp / "root/dir");
  const std::string root = tmp / "root";
  struct Case {
    std::string rel, app, want;
  };
  for (const Case& c : {Case{"notes.txt", "tasklist", "host app cannot open files: tasklist"},
                        Case{"notes.txt", "CODE", "unknown host app: CODE"},
                        Case{"notes.txt", "vlc", "host app not present: vlc"},
                        Case{"notes.txt", "gimp", "host app does not open this file: gimp"},
                        Case{"README", "gimp", "host app does not open this file: gimp"},
                        Case{"dir", "gimp", "host app does not open this file: gimp"},
                        Case{"../x.jpg", "gimp", "path escapes project root"},
                        Case{"gone.jpg", "gimp", "file not found"}}) {
    auto st = Open(root, c.rel, c.app, {});
    ASSERT_FALSE(st.has_value()) << c.rel << " " << c.app;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  EXPECT_TRUE(Open(root, "x", "vlc", {}).error().Is(ErrNotPresent));

  ASSERT_TRUE(Open(root, "photo.JPG", "gimp", {}));
  EXPECT_EQ(recorded(tmp / "gimp.log"), std::vector<std::string>{tmp / "root/photo.JPG"});
  ASSERT_TRUE(Open(root, "dir", "code", {}));
  EXPECT_EQ(recorded(tmp / "code.log"), std::vector<std::string>{tmp / "root/dir"});
}

// A declared opener runs only its program, each argument one word: nothing reaches a shell.
TEST(HostOpen, PluginOpenerGetsArgumentsAsAVector) {
  TempDir tmp;
  ScopedEnv path("PATH", tmp / "bin");
  fakeProgram(tmp / "bin", "viewer", tmp / "viewer.log");
  const std::string root = tmp / "root";
  const std::string name = "a b;touch '" + tmp.Path() + "/pwned'.dat";
  testing::WriteFile(root + "/" + name, "x");
  PluginOpener p{"view", "Viewer", "", "acme.view", {"no-such-viewer", "viewer"}, {"--new-window $(id)"}, {".dat"},
                 false};
  ASSERT_TRUE(Open(root, name, "view", {p}));
  EXPECT_EQ(recorded(tmp / "viewer.log"), (std::vector<std::string>{"--new-window $(id)", root + "/" + name}));
  EXPECT_FALSE(std::filesystem::exists(tmp / "pwned"));
}

TEST(HostOpen, DesktopUsesXdgOpenAndRevealChecksTheTarget) {
  TempDir tmp;
  ScopedEnv path("PATH", tmp / "bin");
  fakeProgram(tmp / "bin", "xdg-open", tmp / "open.log");
  testing::WriteFile(tmp / "root/doc.odt", "x");
  ASSERT_TRUE(Open(tmp / "root", "doc.odt", "", {}));
  EXPECT_EQ(recorded(tmp / "open.log"), std::vector<std::string>{tmp / "root/doc.odt"});

  EXPECT_EQ(Reveal(tmp / "root/missing").error().Message(), "file not found");
  std::filesystem::remove(tmp / "bin/xdg-open");
  EXPECT_EQ(Reveal(tmp / "root/doc.odt").error().Message(), "host app not present: desktop opener");
}

}  // namespace
}  // namespace zar::host
