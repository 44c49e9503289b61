#include "platform/desktop.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/process.h"
#include "test_util.h"

namespace zar::platform {
namespace {

using testing::Eventually;
using testing::TempDir;

// Installs a script that records its arguments, NUL-separated, in log and exits with code.
std::string FakeProgram(const TempDir& tmp, const std::string& name, const std::string& log, int code) {
  std::string path = tmp / name;
  testing::WriteFile(path,
                     "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + log + ".part' && mv '" + log + ".part' '" + log +
                         "'\nexit " + std::to_string(code) + "\n",
                     0755);
  return path;
}

// The recorded arguments once the (possibly detached) program has written them.
std::vector<std::string> Recorded(const std::string& log) {
  if (!Eventually([&] { return std::filesystem::exists(log); })) return {"<never ran>"};
  auto parts = base::Split(testing::ReadFile(log), std::string_view("\0", 1));
  parts.pop_back();  // after the last NUL
  return parts;
}

TEST(Desktop, OpenPassesTheTargetAsOneArgument) {
  TempDir tmp;
  struct Case {
    std::string target, want;
  } cases[] = {
      {"https://example.com/a b?q='x';rm -rf ~", "https://example.com/a b?q='x';rm -rf ~"},
      {"$(touch pwned) `id` \"q\"", "$(touch pwned) `id` \"q\""},
      {"--help", "./--help"},  // never an option of the opener
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string log = tmp / ("open" + std::to_string(i++));
    DesktopCommands cmds{.opener = FakeProgram(tmp, "opener", log, 0)};
    ASSERT_TRUE(OpenInDesktop(c.target, cmds));
    EXPECT_EQ(Recorded(log), std::vector<std::string>{c.want});
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "pwned"));
}

TEST(Desktop, OpenFailsClearlyWithoutAnOpener) {
  auto r = OpenInDesktop("/tmp", DesktopCommands{.opener = "zar-no-such-opener"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrExecNotFound));
  EXPECT_EQ(r.error().Message(),
            "desktop: open \"/tmp\": exec: \"zar-no-such-opener\": executable file not found in $PATH");
  EXPECT_FALSE(OpenInDesktop("", {}));
}

TEST(Desktop, RevealAsksTheFileManagerOverDbus) {
  TempDir tmp;
  std::string file = tmp / "a b'c\xC3\xBC.txt";
  testing::WriteFile(file, "");
  DesktopCommands cmds{.opener = FakeProgram(tmp, "opener", tmp / "opened", 0),
                       .bus_call = FakeProgram(tmp, "gdbus", tmp / "bus", 0)};
  ASSERT_TRUE(RevealInFileManager(file, cmds));
  EXPECT_EQ(Recorded(tmp / "bus"),
            (std::vector<std::string>{"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                                      "/org/freedesktop/FileManager1", "--method",
                                      "org.freedesktop.FileManager1.ShowItems",
                                      "['file://" + tmp.Path() + "/a%20b%27c%C3%BC.txt']", ""}));
  EXPECT_FALSE(std::filesystem::exists(tmp / "opened"));
}

TEST(Desktop, RevealUsesDbusSendWithoutGdbus) {
  TempDir tmp;
  std::string file = tmp / "a,b.txt";
  testing::WriteFile(file, "");
  DesktopCommands cmds{.opener = FakeProgram(tmp, "opener", tmp / "opened", 0),
                       .bus_call = "zar-no-such-gdbus",
                       .bus_send = FakeProgram(tmp, "dbus-send", tmp / "bus", 0)};
  ASSERT_TRUE(RevealInFileManager(file, cmds));
  EXPECT_EQ(Recorded(tmp / "bus"),
            (std::vector<std::string>{"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                      "array:string:file://" + tmp.Path() + "/a%2Cb.txt", "string:"}));
  EXPECT_FALSE(std::filesystem::exists(tmp / "opened"));
}

TEST(Desktop, RevealFallsBackToOpeningTheFolder) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "dir");
  for (std::string bus : {FakeProgram(tmp, "gdbus", tmp / "bus", 1), std::string("zar-no-such-gdbus")}) {
    std::string log = tmp / "opened";
    std::filesystem::remove(log);
    DesktopCommands cmds{.opener = FakeProgram(tmp, "opener", log, 0), .bus_call = bus, .bus_send = "zar-no-such-dbus-send"};
    ASSERT_TRUE(RevealInFileManager(tmp / "dir/x.txt", cmds));
    EXPECT_EQ(Recorded(log), std::vector<std::string>{tmp / "dir"});
  }
  auto both = RevealInFileManager(tmp / "dir/x.txt", {.opener = "zar-no-such-opener", .bus_call = "zar-no-such-gdbus", .bus_send = "zar-no-such-dbus-send"});
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().Is(ErrExecNotFound));
}

TEST(Desktop, FileUriEncodesAllButUnreservedBytes) {
  EXPECT_EQ(FileUri("/a b/\xC3\xBC/x-y_z.~"), "file:///a%20b/%C3%BC/x-y_z.~");
  EXPECT_EQ(FileUri("/q'\"\\%#?"), "file:///q%27%22%5C%25%23%3F");
}

}  // namespace
}  // namespace zar::platform
