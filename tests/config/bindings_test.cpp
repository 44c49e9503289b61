#include "config/bindings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/oserror.h"

namespace zar::config {
namespace {

class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  std::string Path() const { return root_ + "/.zevarizov/config.toml"; }
  void Write(const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(root_ + "/.zevarizov").has_value());
    ASSERT_TRUE(base::WriteFileAtomic(Path(), text, 0644).has_value());
  }
  std::string Read() const {
    auto t = base::ReadFileLimited(Path(), 1 << 20);
    return t ? *t : "<missing>";
  }
  zar::testing::TempDir temp_{"zar-bindings-"};
  std::string root_ = temp_.Path();  // holds no .zevarizov until Write
};

const char kThree[] =
    "[multiplayer]\n"
    "\n[[multiplayer.bindings]]\nvolume = \"a\"\nhub = \"h\"\nroom_id = \"r1\"\n"
    "\n[[multiplayer.bindings]]\nvolume = \"b\"\nhub = \"h\"\nroom_id = \"r2\"\ncursor = 4\n"
    "\n[[multiplayer.bindings]]\nvolume = \"c\"\nhub = \"h\"\nroom_id = \"r3\"\n"
    "\n[sync.credentials.x]\naccess_key = \"k\"\n";

TEST_F(BindingsTest, SaveWritesTheEntryText) {
  ASSERT_TRUE(SaveMultiplayerBinding(root_, {.Volume = "home", .Subpath = "  ", .Hub = "https://hub", .RoomID = "r"})
                  .has_value());
  EXPECT_EQ(Read(), "\n[multiplayer]\n\n[[multiplayer.bindings]]\nvolume = \"home\"\nhub = \"https://hub\"\nroom_id = \"r\"\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Write("# mine\n[multiplayer]\nhub = \"x\"\n\n\n");
  ASSERT_TRUE(SaveMultiplayerBinding(root_, {.Volume = "v\"q", .Subpath = "docs", .Hub = "h", .RoomID = "r",
                                             .Cursor = 9, .Paused = true, .Closed = true})
                  .has_value());
  EXPECT_EQ(Read(),
            "# mine\n[multiplayer]\nhub = \"x\"\n\n[[multiplayer.bindings]]\nvolume = \"v\\\"q\"\nsubpath = \"docs\"\n"
            "hub = \"h\"\nroom_id = \"r\"\ncursor = 9\npaused = true\nclosed = true\n\n");
}

TEST_F(BindingsTest, Flags) {
  Write(kThree);
  auto bad = SetMultiplayerBindingFlag(root_, "a", "Paused", true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "config: invalid multiplayer flag \"Paused\"");

  ASSERT_TRUE(SetMultiplayerBindingFlag(root_, "a", "paused", true).has_value());
  std::string after = Read();
  EXPECT_NE(after.find("room_id = \"r1\"\n\npaused = true\n[[multiplayer.bindings]]\nvolume = \"b\""), std::string::npos)
      << after;
  ASSERT_TRUE(SetMultiplayerBindingFlag(root_, "a", "paused", false).has_value());
  EXPECT_NE(Read().find("\npaused = false\n[[multiplayer.bindings]]\nvolume = \"b\""), std::string::npos) << Read();

  auto none = SetMultiplayerBindingFlag(root_, "d", "closed", true);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "config: no multiplayer binding for volume \"d\"");
  ASSERT_TRUE(base::RemoveAll(Path()).has_value());
  EXPECT_TRUE(SetMultiplayerBindingFlag(root_, "a", "closed", true).error().Is(base::ErrNotExist));
}

TEST_F(BindingsTest, CursorChangesOnlyItsEntry) {
  struct Case {
    const char* volume;
    std::string want;
  } cases[] = {
      {"a", std::string(kThree).replace(std::string(kThree).find("room_id = \"r1\"\n"), 15, "room_id = \"r1\"\ncursor = 11\n")},
      {"b", std::string(kThree).replace(std::string(kThree).find("cursor = 4"), 10, "cursor = 11")},
      {"c", std::string(kThree).replace(std::string(kThree).find("room_id = \"r3\"\n"), 15, "room_id = \"r3\"\ncursor = 11\n")},
  };
  for (const auto& c : cases) {
    auto got = internal::patchBindingCursor(kThree, c.volume, 11);
    ASSERT_TRUE(got.has_value()) << c.volume;
    EXPECT_EQ(*got, c.want) << c.volume;
  }
  auto none = internal::patchBindingCursor(kThree, "d", 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "config: no multiplayer binding for volume \"d\"");

  // A table right after the entry keeps its own keys, even one named cursor.
  auto tight = internal::patchBindingCursor("[[multiplayer.bindings]]\nvolume = \"a\"\n[other]\ncursor = 1", "a", 5);
  ASSERT_TRUE(tight.has_value());
  EXPECT_EQ(*tight, "[[multiplayer.bindings]]\nvolume = \"a\"\ncursor = 5\n[other]\ncursor = 1\n");

  Write(kThree);
  ASSERT_TRUE(UpdateMultiplayerCursor(root_, "b", 11).has_value());
  EXPECT_EQ(Read(), cases[1].want);
}

TEST_F(BindingsTest, Remove) {
  EXPECT_EQ(RemoveMultiplayerBindings(root_, "a").value(), 0);  // no file
  Write(kThree);
  EXPECT_EQ(RemoveMultiplayerBindings(root_, "zzz").value(), 0);
  EXPECT_EQ(Read(), kThree);
  EXPECT_EQ(RemoveMultiplayerBindings(root_, "b").value(), 1);
  std::string after = Read();
  EXPECT_EQ(after.find("volume = \"b\""), std::string::npos);
  EXPECT_NE(after.find("volume = \"a\""), std::string::npos);
  EXPECT_NE(after.find("[sync.credentials.x]\naccess_key = \"k\"\n"), std::string::npos);
  EXPECT_EQ(RemoveMultiplayerBindings(root_, "").value(), 2);
  EXPECT_EQ(Read(), "[multiplayer]\n\n[sync.credentials.x]\naccess_key = \"k\"\n");
}

TEST_F(BindingsTest, IdentityFolder) {
  EXPECT_EQ(SetIdentityFolder(root_, "  ").error().Message(), "config: identity folder path is empty");
  EXPECT_EQ(SetIdentityFolder(root_, "rel/dir").error().Message(),
            "config: identity folder \"rel/dir\" must be an absolute path");
  ASSERT_TRUE(SetIdentityFolder(root_, " /home/u/../id/./keys/ ").has_value());
  EXPECT_NE(Read().find("identity_folder = \"/home/id/keys\""), std::string::npos) << Read();
}

}  // namespace
}  // namespace zar::config
