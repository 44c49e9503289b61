#include "files/index/names.h"

#include <gtest/gtest.h>

#include "base/oserror.h"
#include "tempdir.h"

namespace zar::files {
namespace {

class Names : public testing::TempDirTest {
 protected:
  // rel below the volume folder ("" for the folder itself), and either the error it
  // meets (want) or, with want null, where it is confined to (where, in the test folder).
  struct ConfineCase {
    const char* rel;
    const Sentinel* want;
    const char* where;
  };
  template <size_t N, typename Confine>
  void ExpectConfinement(const ConfineCase (&cases)[N], const std::string& vol, Confine confine) {
    for (const auto& c : cases) {
      auto r = confine(*c.rel ? vol + "/" + c.rel : vol);
      if (!c.want) {
        ASSERT_TRUE(r.has_value()) << c.rel << ": " << r.error().Message();
        EXPECT_EQ(*r, Path(c.where)) << c.rel;
        continue;
      }
      ASSERT_FALSE(r.has_value()) << c.rel << " -> " << *r;
      EXPECT_TRUE(r.error().Is(*c.want)) << c.rel << ": " << r.error().Message();
    }
  }
};

TEST(ValidNameTest, Rules) {
  for (const char* ok : {"report.txt", ".hidden", "COM0", "COM10", "CONSOLE", "console.txt", "é.txt", "a b"})
    EXPECT_TRUE(ValidName(ok).has_value()) << ok;
  const std::pair<std::string, std::string> bad[] = {
      {"", "unusable name: empty"},
      {".", "unusable name: \".\" means a directory"},
      {"..", "unusable name: \"..\" means a directory"},
      {"a\\b/c", "unusable name: a name cannot contain \"\\\\\""},
      {"a/b\\c", "unusable name: a name cannot contain \"/\""},
      {"a?b:c", "unusable name: \"?\" is not allowed on every platform"},
      {"a:b", "unusable name: \":\" is not allowed on every platform"},
      {"a|b", "unusable name: \"|\" is not allowed on every platform"},
      {"a\tb", "unusable name: control characters are not allowed"},
      {std::string("a\x7f"), "unusable name: control characters are not allowed"},
      {" a", "unusable name: leading or trailing spaces"},
      {"a ", "unusable name: leading or trailing spaces"},
      {"a\u00a0", "unusable name: leading or trailing spaces"},
      {"a.", "unusable name: a trailing dot is dropped on Windows"},
      {"aux.json", "unusable name: \"aux.json\" is a reserved device name on Windows"},
      {"\xff\xfe", "unusable name: not valid UTF-8"},
      {std::string(256, 'x'), "unusable name: longer than 255 bytes"},
  };
  for (const auto& [name, want] : bad) {
    Status st = ValidName(name);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_TRUE(st.error().Is(ErrUnusableName));
  }
  EXPECT_TRUE(ValidName(std::string(255, 'x')).has_value());
}

TEST(ValidNameTest, WindowsDevices) {
  for (const char* dev : {"con", "Con.txt", "nul.tar.gz", "COM1", "lpt9.log", "PRN", "aux"})
    EXPECT_TRUE(windowsDevice(dev)) << dev;
  for (const char* name : {"COM0", "COM10", "CONSOLE", "console.txt", "LPT", "xcon", "COMa"})
    EXPECT_FALSE(windowsDevice(name)) << name;
}

TEST_F(Names, WritableZarPathRefusals) {
  for (const char* rel : {"", ".", "./", "a/.."}) {
    auto r = WritableZarPath(dir_, "home", rel);
    ASSERT_FALSE(r.has_value()) << rel;
    EXPECT_TRUE(r.error().Is(ErrProjectRoot)) << rel;
  }
  EXPECT_TRUE(WritableZarPath(dir_, "home", "../x").error().Is(ErrPathEscapes));
  EXPECT_TRUE(WritableZarPath(dir_, "home", "a/../../x").error().Is(ErrPathEscapes));
  EXPECT_TRUE(WritableZarPath(dir_, "home", ".zevarizov").error().Is(ErrReservedPath));
  EXPECT_TRUE(WritablePath(dir_, ".zevarizov/x").error().Is(ErrReservedPath));
  Mkdir(".zevarizov");
  EXPECT_EQ(WritableZarPath(dir_, "media", ".zevarizov/x").value(), Path(".zevarizov/x"));
  // Missing parents are reported, never created.
  EXPECT_TRUE(WritableZarPath(dir_, "home", "no/such/file").error().Is(ErrNotFound));
  EXPECT_FALSE(base::Exists(Path("no")));
}

TEST_F(Names, WritableZarPathResolvesLinks) {
  Mkdir("vol/inner");
  Mkdir("outside");
  Symlink(Path("outside"), "vol/out");
  Symlink("inner", "vol/in");
  std::string vol = Path("vol");
  EXPECT_TRUE(WritableZarPath(vol, "home", "out/x.txt").error().Is(ErrPathEscapes));
  EXPECT_EQ(WritableZarPath(vol, "home", "in/x.txt").value(), Path("vol/inner/x.txt"));
  // The last element is not resolved: a link as the target itself stays as named.
  EXPECT_EQ(WritableZarPath(vol, "home", "out").value(), Path("vol/out"));
  // A root reached through a link is compared after resolution.
  Symlink(vol, "vlink");
  EXPECT_EQ(WritablePath(Path("vlink"), "in/y").value(), Path("vol/inner/y"));
  // A linked folder that leads back into the project's own folder is as reserved as
  // the folder by its name; in another volume the same folder is ordinary.
  Mkdir("vol/.zevarizov");
  Symlink("../.zevarizov", "vol/inner/zl");
  EXPECT_TRUE(WritableZarPath(vol, "home", "inner/zl/users.json").error().Is(ErrReservedPath));
  EXPECT_EQ(WritableZarPath(vol, "media", "inner/zl/users.json").value(), Path("vol/.zevarizov/users.json"));
}

TEST_F(Names, ConfineToVolumeFollowsEveryLink) {
  Mkdir("vol/.zevarizov");
  Mkdir("vol/d");
  Mkdir("outside");
  Write("outside/s.txt", "s");
  Symlink("../.zevarizov", "vol/d/zl");
  Symlink(Path("outside"), "vol/d/od");
  Symlink("../.zevarizov/none/x", "vol/d/dangling");
  Symlink("../../outside/none", "vol/d/dangling-out");
  Symlink("dangling", "vol/d/chain");
  const std::string vol = Path("vol"), reserved = Path("vol/.zevarizov");
  const ConfineCase cases[] = {
      {"d", nullptr, "vol/d"},
      {"d/new/deeper.txt", nullptr, "vol/d/new/deeper.txt"},
      {"d/zl", &ErrReservedPath, ""},
      {"d/zl/users.json", &ErrReservedPath, ""},
      {"d/zl/new/x", &ErrReservedPath, ""},
      {"d/dangling", &ErrReservedPath, ""},
      {"d/chain", &ErrReservedPath, ""},
      {"d/od/s.txt", &ErrPathEscapes, ""},
      {"d/od/none", &ErrPathEscapes, ""},
      {"d/dangling-out", &ErrPathEscapes, ""},
  };
  ExpectConfinement(cases, vol, [&](const std::string& abs) { return ConfineToVolume(vol, reserved, abs); });
  // Without a volume folder nothing can be reached through it.
  EXPECT_EQ(ConfineToVolume(Path("gone"), reserved, Path("gone/x")).value(), Path("gone/x"));
  // Longer than any path the system opens: no such entry, said without the host's path.
  std::string deep;
  for (int i = 0; i < 2100; ++i) deep += "d/";
  auto long_path = ConfineToVolume(vol, reserved, base::Join(vol, deep + "x.bin"));
  ASSERT_FALSE(long_path.has_value());
  EXPECT_TRUE(long_path.error().Is(ErrNotFound));
  EXPECT_EQ(long_path.error().Message().find(vol), std::string::npos) << long_path.error().Message();
}

// An entry is confined by the folders it lies in; a link as its last element is the
// entry itself, wherever it points.
TEST_F(Names, ConfineEntryToVolumeKeepsTheLastElement) {
  Mkdir("vol/.zevarizov");
  Mkdir("vol/d");
  Mkdir("outside");
  Symlink("../.zevarizov", "vol/d/zl");
  Symlink("../.zevarizov/users.json", "vol/d/zf");
  Symlink(Path("outside"), "vol/d/od");
  Symlink("..", "vol/d/up");
  const std::string vol = Path("vol"), reserved = Path("vol/.zevarizov");
  const ConfineCase cases[] = {
      {"", nullptr, "vol"},
      {"d", nullptr, "vol/d"},
      {"d/zl", nullptr, "vol/d/zl"},
      {"d/zf", nullptr, "vol/d/zf"},
      {"d/od", nullptr, "vol/d/od"},
      {"d/new", nullptr, "vol/d/new"},
      {"d/up/d", nullptr, "vol/d"},
      {"d/zl/users.json", &ErrReservedPath, ""},
      {"d/zl/new", &ErrReservedPath, ""},
      {"d/od/s.txt", &ErrPathEscapes, ""},
      {"d/od/new/x", &ErrPathEscapes, ""},
      // The project folder's own .zevarizov, reached by a name the rule on names misses.
      {"d/up/.zevarizov", &ErrReservedPath, ""},
      {".zevarizov/x", &ErrReservedPath, ""},
  };
  ExpectConfinement(cases, vol,
                    [&](const std::string& abs) { return ConfineEntryToVolume(vol, reserved, abs); });
}

TEST_F(Names, WritableDir) {
  Mkdir("d/sub");
  Write("d/file", "x");
  Mkdir("elsewhere");
  Symlink(Path("elsewhere"), "d/away");
  Symlink(dir_ + "/d", "root");
  EXPECT_EQ(WritableDir(Path("root"), "").value(), Path("d"));
  EXPECT_EQ(WritableDir(Path("d"), "sub").value(), Path("d/sub"));
  EXPECT_TRUE(WritableDir(Path("d"), "file").error().Is(ErrNotDirectory));
  EXPECT_TRUE(WritableDir(Path("d"), "missing").error().Is(ErrNotFound));
  EXPECT_TRUE(WritableDir(Path("d"), "away").error().Is(ErrPathEscapes));
}

TEST_F(Names, EnsureWritableDir) {
  Mkdir("v/a");
  auto made = EnsureWritableDir(Path("v"), "a/b/c");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(*made, Path("v/a/b/c"));
  struct stat st;
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  auto dev = EnsureWritableDir(Path("v"), "a/con/x");
  ASSERT_FALSE(dev.has_value());
  EXPECT_TRUE(dev.error().Is(ErrUnusableName));
  EXPECT_FALSE(base::Exists(Path("v/a/con")));

  Write("v/f", "x");
  EXPECT_TRUE(EnsureWritableDir(Path("v"), "f/x").error().Is(ErrNotDirectory));

  Mkdir("out");
  Symlink(Path("out"), "v/l");
  EXPECT_TRUE(EnsureWritableDir(Path("v"), "l/x").error().Is(ErrPathEscapes));
  Symlink("a", "v/la");
  EXPECT_EQ(EnsureWritableDir(Path("v"), "la/n").value(), Path("v/a/n"));
  Symlink("f", "v/lf");
  EXPECT_TRUE(EnsureWritableDir(Path("v"), "lf/n").error().Is(ErrNotDirectory));
  EXPECT_EQ(EnsureWritableDir(Path("v"), "").value(), Path("v"));
}

}  // namespace
}  // namespace zar::files
