// Child folder facts kept under change notification: every answer agrees with a live
// read of the entry, within the bound of watched folders and past it.
#include "files/query/dirfacts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "tempdir.h"

namespace zar::files {
namespace {

class DirFactsTest : public testing::TempDirTest {};

std::string shown(const std::optional<DirStat>& st) {
  if (!st) return "missing";
  return st->Permissions + " " + std::to_string(st->Modified.UnixNano()) + " " +
         (st->Created ? std::to_string(st->Created->UnixNano()) : "-") + " " + st->Symlink.value_or("-");
}

TEST_F(DirFactsTest, AnswersAsLiveReadsAfterEachChange) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "link", "file.txt"};
  std::string top;
  auto at = [&](std::string_view rel) { return Path(top + "/" + std::string(rel)); };
  auto touch = [](const std::string& path, int64_t sec) {
    timespec times[2] = {{sec, 0}, {sec, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  };
  struct Change {
    const char* step;
    std::function<bool()> make;
  };
  const std::vector<Change> changes = {
      {"nothing", [] { return true; }},
      {"chmod", [&] { return ::chmod(at("p/a").c_str(), 0700) == 0; }},
      {"chmod past the first children", [&] { return ::chmod(at("p/d").c_str(), 0701) == 0; }},
      {"touch", [&] { return touch(at("p/b"), 1000000000); }},
      {"entry made inside", [&] { return ::mkdir(at("p/c/new").c_str(), 0755) == 0; }},
      {"entry removed inside", [&] { return ::rmdir(at("p/a/inner").c_str()) == 0; }},
      {"inside the link's folder", [&] { return ::mkdir(at("elsewhere/x").c_str(), 0755) == 0; }},
      {"link replaced", [&] { return ::unlink(at("p/link").c_str()) == 0 && ::symlink("b", at("p/link").c_str()) == 0; }},
      {"file written", [&] { return ::truncate(at("p/file.txt").c_str(), 0) == 0 && touch(at("p/file.txt"), 1100000000); }},
      {"folder removed", [&] { return ::rmdir(at("p/c/new").c_str()) == 0 && ::rmdir(at("p/c").c_str()) == 0; }},
      {"folder made again", [&] { return ::mkdir(at("p/c").c_str(), 0750) == 0; }},
      {"folder renamed away and another in its place",
       [&] { return ::rename(at("p/b").c_str(), at("p/b-old").c_str()) == 0 && ::mkdir(at("p/b").c_str(), 0711) == 0; }},
  };
  // A bound of 3 keeps the parent and two children; the rest are read afresh.
  for (size_t bound : {size_t{3}, size_t{4096}}) {
    top = "bound" + std::to_string(bound);
    for (const char* d : {"p/a/inner", "p/b", "p/c", "p/d", "elsewhere"}) ASSERT_TRUE(base::MkdirAll(at(d)).has_value());
    ASSERT_EQ(::symlink("../elsewhere", at("p/link").c_str()), 0);
    Write(top + "/p/file.txt", "x");
    DirFacts facts(bound);
    std::vector<std::string> children;
    for (const std::string& n : names) children.push_back(at("p/" + n));
    for (const Change& c : changes) {
      ASSERT_TRUE(c.make()) << c.step;
      for (int round = 0; round < 2; ++round) {
        facts.Refresh();
        auto parent = ReadEntryFacts(at("p"));
        ASSERT_TRUE(parent.has_value());
        bool all_kept = false;
        auto got = facts.Children(at("p"), *parent, children, &all_kept);
        // A file is read afresh each time: it could change through another of its names.
        EXPECT_FALSE(all_kept);
        std::vector<std::string> folders(children.begin(), children.end() - 1);
        facts.Children(at("p"), *parent, folders, &all_kept);
        ASSERT_EQ(got.size(), children.size());
        for (size_t i = 0; i < children.size(); ++i) {
          EXPECT_EQ(shown(got[i]), shown(ReadDirStat(children[i])))
              << "bound " << bound << ", " << c.step << ", " << names[i] << ", round " << round;
        }
        // Past the bound some are read afresh; within it, every entry there is kept.
        if (bound == 3) {
          EXPECT_FALSE(all_kept) << c.step;
        }
        if (bound > 3 && std::string_view(c.step) != "folder removed") {
          EXPECT_TRUE(all_kept) << c.step;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zar::files
