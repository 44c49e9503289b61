#include "platform/folder_changes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace zar::platform {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Every kind of change of a folder's own entries moves the count by the time the call
// that made it returned; a change inside a subfolder does not.
TEST(FolderChanges, EveryChangeOfAnEntryMovesTheCountAtOnce) {
  TempDir tmp;
  const std::string dir = tmp.Path();
  const std::string f = dir + "/config.toml";
  WriteFile(f, "a");
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  auto watch = FolderChanges::For(dir);
  ASSERT_TRUE(watch);
  EXPECT_EQ(FolderChanges::For(dir), watch);  // one watch a folder
  auto gen = watch->Generation();
  ASSERT_TRUE(gen);
  EXPECT_EQ(watch->Generation(), gen);
  struct Change {
    const char* what;
    std::function<bool()> make;
  };
  const std::vector<Change> changes = {
      {"written in place", [&] { WriteFile(f, "bb"); return true; }},
      {"mode", [&] { return ::chmod(f.c_str(), 0600) == 0; }},
      {"created", [&] { WriteFile(dir + "/new", "n"); return true; }},
      {"renamed over", [&] { return std::rename((dir + "/new").c_str(), f.c_str()) == 0; }},
      {"removed", [&] { return ::unlink(f.c_str()) == 0; }},
  };
  for (const Change& c : changes) {
    ASSERT_TRUE(c.make()) << c.what;
    auto now = watch->Generation();
    ASSERT_TRUE(now) << c.what;
    EXPECT_NE(now, gen) << c.what;
    EXPECT_EQ(watch->Generation(), now) << c.what;
    gen = now;
  }
  WriteFile(dir + "/sub/deeper", "d");
  EXPECT_EQ(watch->Generation(), gen);

  // Once the folder is gone nothing it vouches for holds.
  ASSERT_EQ(::unlink((dir + "/sub/deeper").c_str()), 0);
  ASSERT_EQ(::rmdir((dir + "/sub").c_str()), 0);
  ASSERT_EQ(std::rename(dir.c_str(), (dir + "-moved").c_str()), 0);
  EXPECT_FALSE(watch->Generation().has_value());
  EXPECT_FALSE(watch->Generation().has_value());
  ASSERT_EQ(std::rename((dir + "-moved").c_str(), dir.c_str()), 0);
  EXPECT_FALSE(FolderChanges::For(dir + "/missing"));
}

TEST(FolderChanges, OnlyPlainFilesWithOneNameShowTheirChanges) {
  TempDir tmp;
  const std::string dir = tmp.Path();
  WriteFile(dir + "/plain", "p");
  WriteFile(dir + "/two", "t");
  ASSERT_EQ(::link((dir + "/two").c_str(), (dir + "/two-b").c_str()), 0);
  ASSERT_EQ(::symlink("plain", (dir + "/link").c_str()), 0);
  EXPECT_TRUE(FolderChanges::ShowsChangesOf(dir + "/plain"));
  EXPECT_TRUE(FolderChanges::ShowsChangesOf(dir + "/absent"));
  EXPECT_FALSE(FolderChanges::ShowsChangesOf(dir + "/two"));
  EXPECT_FALSE(FolderChanges::ShowsChangesOf(dir + "/link"));
}

// Inside one SharedLooks each watch is asked once on this thread; other threads, the
// looks after LookAfresh and those after the scope ends see every change at once.
TEST(FolderChanges, SharedLooksAskEachWatchOnceUntilLookAfresh) {
  TempDir a_dir, b_dir;
  auto a = FolderChanges::For(a_dir.Path());
  auto b = FolderChanges::For(b_dir.Path());
  ASSERT_TRUE(a && b);
  auto a0 = a->Generation();
  auto b0 = b->Generation();
  ASSERT_TRUE(a0 && b0);
  std::optional<uint64_t> a_after_scope;
  {
    FolderChanges::SharedLooks looks;
    EXPECT_EQ(a->Generation(), a0);
    WriteFile(a_dir.Path() + "/one", "1");
    // Asked first after the change: b's own first look is fresh.
    WriteFile(b_dir.Path() + "/one", "1");
    auto b1 = b->Generation();
    EXPECT_NE(b1, b0);
    EXPECT_EQ(a->Generation(), a0);
    EXPECT_EQ(b->Generation(), b1);
    std::optional<uint64_t> elsewhere;
    std::thread([&] { elsewhere = a->Generation(); }).join();
    EXPECT_NE(elsewhere, a0);
    EXPECT_EQ(a->Generation(), a0);

    FolderChanges::LookAfresh();
    auto a1 = a->Generation();
    EXPECT_EQ(a1, elsewhere);
    WriteFile(a_dir.Path() + "/two", "2");
    a_after_scope = a->Generation();
    EXPECT_NE(a_after_scope, a1);
  }
  WriteFile(a_dir.Path() + "/three", "3");
  EXPECT_NE(a->Generation(), a_after_scope);
}

// One look answers for every folder of the set, and only for those: a link is never
// watched in place of its folder, and a folder of the set going away ends the set.
TEST(FolderSetChanges, OneLookForEveryFolderOfTheSet) {
  TempDir tmp;
  const std::string top = tmp.Path();
  const std::string inner = top + "/inner";
  ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((inner + "/unwatched").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("inner", (top + "/link").c_str()), 0);
  auto set = FolderSetChanges::Make();
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->Add(top));
  ASSERT_TRUE(set->Add(inner));
  WriteFile(inner + "/unwatched/named", "n");
  ASSERT_TRUE(set->Add(inner + "/unwatched/named"));
  EXPECT_FALSE(set->Add(top + "/link"));
  EXPECT_FALSE(set->Add(top + "/missing"));
  EXPECT_EQ(set->Folders(), (std::vector<std::string>{top, inner, inner + "/unwatched/named"}));
  ASSERT_EQ(::link((inner + "/unwatched/named").c_str(), (inner + "/unwatched/other-name").c_str()), 0);
  auto gen = set->Generation();
  ASSERT_TRUE(gen);
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"created in the first folder", [&] { WriteFile(top + "/a", "x"); }},
      {"created in the second", [&] { WriteFile(inner + "/b", "x"); }},
      {"replaced in the second", [&] { WriteFile(inner + "/b", "y"); }},
      {"a watched file written through another name", [&] { WriteFile(inner + "/unwatched/other-name", "m"); }},
  };
  for (const Change& c : changes) {
    c.make();
    auto now = set->Generation();
    ASSERT_TRUE(now) << c.what;
    EXPECT_NE(now, gen) << c.what;
    EXPECT_EQ(set->Generation(), now) << c.what;
    gen = now;
  }
  WriteFile(inner + "/unwatched/c", "x");
  EXPECT_EQ(set->Generation(), gen);
  ASSERT_EQ(::unlink((inner + "/unwatched/other-name").c_str()), 0);
  gen = set->Generation();

  ASSERT_EQ(::unlink((inner + "/unwatched/c").c_str()), 0);
  ASSERT_EQ(::unlink((inner + "/unwatched/named").c_str()), 0);
  ASSERT_EQ(::rmdir((inner + "/unwatched").c_str()), 0);
  ASSERT_EQ(::unlink((inner + "/b").c_str()), 0);
  ASSERT_EQ(::rmdir(inner.c_str()), 0);
  EXPECT_FALSE(set->Generation().has_value());
  EXPECT_FALSE(set->Generation().has_value());
}

}  // namespace
}  // namespace zar::platform
