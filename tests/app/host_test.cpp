#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/engine.h"
#include "app/errors.h"
#include "app/host/project_host.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/docs/linkformat.h"
#include "files/index/errors.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::ProjectTest;

class HostTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    save("PATH");
    save("HOME");
    bin_ = Outside("bin");
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ProjectTest::TearDown();
  }
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // "code" on PATH writes its arguments to log.
  std::string fakeCode() {
    std::string log = base::Join(tmp_, "code.log");
    WriteFile(base::Join(bin_, "code"), "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + log + ".part' && /bin/mv '" + log +
                                            ".part' '" + log + "'\n");
    ::chmod(base::Join(bin_, "code").c_str(), 0755);
    return log;
  }
  static std::vector<std::string> recorded(const std::string& log) {
    for (int i = 0; i < 500 && !base::Exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto parts = base::Split(zar::testing::ReadFile(log), std::string_view("\0", 1));
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    std::filesystem::remove(log);
    return parts;
  }
  void writeLink(const std::string& abs, const std::string& target) {
    auto text = files::MarshalLink(target, "file", std::nullopt);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    WriteFile(abs, *text);
  }

  std::string bin_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HostTest, OpenInHandsTheAbsolutePathToTheProgram) {
  const std::string log = fakeCode();
  WriteFile(base::Join(root_, "docs/a.txt"), "x");
  Engine& e = Open();
  ASSERT_TRUE(e.Host().OpenIn("docs/a.txt", "code"));
  EXPECT_EQ(recorded(log), std::vector<std::string>{base::Join(root_, "docs/a.txt")});
  ASSERT_TRUE(e.Host().OpenIn("@home/docs/a.txt", "code"));
  EXPECT_EQ(recorded(log), std::vector<std::string>{base::Join(root_, "docs/a.txt")});

  writeLink(base::Join(root_, "a.link"), "@home/docs/a.txt");
  ASSERT_TRUE(e.Host().OpenIn("a.link", "code"));
  EXPECT_EQ(recorded(log), std::vector<std::string>{base::Join(root_, "docs/a.txt")});

  writeLink(base::Join(root_, "broken.link"), "@home/docs/gone.txt");
  auto broken = e.Host().OpenIn("broken.link", "code");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message(), "managed link target is missing or invalid: broken.link");
  EXPECT_TRUE(broken.error().Is(ErrLinkTargetInvalid));
}

// The link test reads the first bytes of the named file; a name that climbs out of the
// project must be refused before that, or a link file outside would be followed.
TEST_F(HostTest, LinkProbeRefusesPathsLeavingTheProject) {
  const std::string log = fakeCode();
  WriteFile(base::Join(root_, "docs/a.txt"), "x");
  writeLink(base::Join(tmp_, "outside.link"), "@home/docs/a.txt");
  Engine& e = Open();
  auto st = e.Host().OpenIn("../outside.link", "code");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(files::ErrPathEscapes)) << st.error().Message();
  EXPECT_FALSE(base::Exists(log));

  // A link inside that leads out is not read either: the file is acted on as itself.
  std::filesystem::create_symlink(base::Join(tmp_, "outside.link"), base::Join(root_, "out.link"));
  ASSERT_TRUE(e.Host().OpenIn("out.link", "code"));
  EXPECT_EQ(recorded(log), std::vector<std::string>{base::Join(root_, "out.link")});
}

TEST_F(HostTest, BrowseHostRules) {
  const std::string home = Outside("home");
  ASSERT_TRUE(base::MkdirAll(base::Join(home, "beta")).has_value());
  ASSERT_TRUE(base::MkdirAll(base::Join(home, "Alpha")).has_value());
  ASSERT_TRUE(base::MkdirAll(base::Join(home, "alpha2")).has_value());
  WriteFile(base::Join(home, "file.txt"), "x");
  std::filesystem::create_directory_symlink(tmp_, base::Join(home, "up"));
  ::setenv("HOME", home.c_str(), 1);
  Engine& e = Open();

  auto listed = e.Host().BrowseHost("", false);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(listed->Dir, home);
  EXPECT_EQ(listed->Parent, tmp_);
  std::vector<std::string> names;
  for (const HostBrowseDir& d : listed->Dirs) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
  EXPECT_EQ(listed->Dirs[0].Path, base::Join(home, "Alpha"));

  struct Case {
    std::string dir;
    bool write;
    std::string want;
  };
  for (const Case& c : {Case{"/", false, "write capability required outside home"},
                        Case{tmp_, false, "write capability required outside home"},
                        Case{base::Join(home, "up"), false, "write capability required outside home"},
                        Case{home + "/beta/../beta", true, "path escapes project root"},
                        Case{"home/beta", true, "host browse dir must be absolute"},
                        Case{home + "/nope", true, "directory \"" + home + "/nope\" does not exist"},
                        Case{home + "/file.txt", true, "\"" + home + "/file.txt\" is not a directory"}}) {
    auto r = e.Host().BrowseHost(c.dir, c.write);
    ASSERT_FALSE(r.has_value()) << c.dir;
    EXPECT_EQ(r.error().Message(), c.want) << c.dir;
  }
  EXPECT_TRUE(e.Host().BrowseHost("/", false).error().Is(ErrWriteOutsideHome));

  auto root = e.Host().BrowseHost("/", true);
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  EXPECT_EQ(root->Parent, "\\");
  auto mounts = e.Host().BrowseHost("\\", true);
  ASSERT_TRUE(mounts.has_value()) << mounts.error().Message();
  EXPECT_TRUE(mounts->Parent.empty());
  ASSERT_FALSE(mounts->Dirs.empty());
  EXPECT_EQ(mounts->Dirs[0].Name, mounts->Dirs[0].Path);
}

TEST_F(HostTest, HostReportUsesTheJobsSetting) {
  WriteFile(base::Join(root_, ".zevarizov", "config.toml"), "[jobs]\nworkers = 7\n");
  Engine& e = Open();
  auto rows = e.Host().Host();
  ASSERT_EQ(rows.size(), 16u);
  EXPECT_EQ(rows[14].ID, "jobs-workers");
  EXPECT_EQ(rows[14].Value, "7");
}

}  // namespace
}  // namespace zar::app
