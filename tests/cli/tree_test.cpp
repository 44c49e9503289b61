// The tree commands (cp, mv, mkdir, create) and the trash commands (rm, trash) in
// process: word errors before the project is looked up, the destination rule of cp and
// mv, folders and files made one by one, and trash items moved, listed, restored and
// purged on a real project.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/fsutil.h"
#include "base/json.h"
#include "cli/commands/trash.h"
#include "content_util.h"

namespace zar::cli {
namespace {

using testing::ContentProjectTest;
using testing::Exec;
using testing::Ran;

namespace fs = std::filesystem;

TEST(TreeWordsTest, UsageErrorsNeedNoProject) {
  testing::TempDir dir;  // no project: a word error must come first
  testing::Chdir in(dir.Path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"cp"}, "zar: usage: zar cp SRC... DEST\n"},
      {{"cp", "a"}, "zar: usage: zar cp SRC... DEST\n"},
      {{"mv", "a"}, "zar: usage: zar mv SRC... DEST\n"},
      {{"rm"}, "zar: usage: zar rm [--purge] PATH...\n"},
      {{"rm", "--purge"}, "zar: usage: zar rm [--purge] PATH...\n"},
      {{"rm", "a", "-r", "b"}, "zar: unknown flag -r\n"},
      {{"mkdir", "-p"}, "zar: usage: zar mkdir [-p] DIR...\n"},
      {{"mkdir", "a", "--mode"}, "zar: unknown flag --mode\n"},
      {{"create"}, "zar: usage: zar create PATH...\n"},
      {{"create", "a", "--json"}, "zar: unknown flag --json\n"},
      {{"trash", "notes/a.txt"}, "zar: unknown trash command \"notes/a.txt\"\n"},
      {{"trash", "Purge"}, "zar: unknown trash command \"Purge\"\n"},
      {{"trash", "list", "-x"}, "zar: unknown flag -x\n"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.args);
    std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, 2) << line;
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_EQ(r.out, "") << line;
  }
  // cp and mv have no flags, and the checks that need the engine come after the
  // project lookup: outside a project these fail there.
  for (std::vector<std::string> args : {std::vector<std::string>{"cp", "x", "y", "notdir"},
                                        {"cp", "--json", "a"},
                                        {"mv", "-a", "b"},
                                        {"trash", "list", "a", "b"},
                                        {"trash", "purge", "--all"},
                                        {"trash", "restore"}}) {
    Ran r = Exec(args);
    EXPECT_EQ(r.code, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "zar: no project found (run zar init)\n") << ::testing::PrintToString(args);
  }
}

class TreeCommandTest : public ContentProjectTest {};

TEST_F(TreeCommandTest, CopyAndMoveTakeAFolderOrOneExactPath) {
  testing::WriteFile(Path("x"), "x\n");
  testing::WriteFile(Path("y"), "y\n");
  testing::WriteFile(Path("--json"), "flag-like\n");
  ASSERT_TRUE(base::MkdirAll(Path("into")).has_value());

  Ran several = Exec({"cp", "x", "y", "notdir"});
  EXPECT_EQ(several.code, 2);
  EXPECT_EQ(several.err, "zar: destination must be an existing directory when copying more than one path\n");
  EXPECT_FALSE(fs::exists(Path("notdir")));
  Ran mv_several = Exec({"mv", "x", "y", "notdir"});
  EXPECT_EQ(mv_several.code, 2);
  EXPECT_EQ(mv_several.err, "zar: destination must be an existing directory when moving more than one path\n");

  // Run from a sub-folder: the words still name paths under the project root.
  {
    testing::Chdir sub(Path("into"));
    Ran into = Exec({"cp", "x", "./y", "into/"});
    ASSERT_EQ(into.code, 0) << into.err;
    EXPECT_EQ(into.out, "@home/into/x\n@home/into/y\n");
  }
  Ran exact = Exec({"cp", "--json", "b"});
  ASSERT_EQ(exact.code, 0) << exact.err;
  EXPECT_EQ(exact.out, "@home/b\n");
  EXPECT_EQ(testing::ReadFile(Path("b")), "flag-like\n");
  Ran taken = Exec({"cp", "x", "b"});
  EXPECT_EQ(taken.code, 1);
  EXPECT_EQ(taken.out, "");
  EXPECT_NE(taken.err.find("destination already exists"), std::string::npos) << taken.err;

  Ran renamed = Exec({"mv", "x", "z"});
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  EXPECT_EQ(renamed.out, "@home/z\n");
  EXPECT_FALSE(fs::exists(Path("x")));
  ASSERT_TRUE(base::MkdirAll(Path("moved")).has_value());
  Ran moved = Exec({"mv", "z", "b", "moved"});
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(moved.out, "@home/moved/z\n@home/moved/b\n");
  EXPECT_EQ(testing::ReadFile(Path("moved/z")), "x\n");
}

TEST_F(TreeCommandTest, NotFoundNamesThePathLookedFor) {
  testing::WriteFile(Path("notes/todo.md"), "t\n");
  testing::WriteFile(Path("x.md"), "x\n");
  const std::string hint = " (paths are relative to the project root; did you mean notes/todo.md?)";
  struct Case {
    std::string from;  // working directory under the project root
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"", {"rm", "todo.md"}, "zar: file not found: todo.md\n"},
      {"", {"rm", "x.md", "gone.md"}, "zar: file not found: gone.md\n"},
      {"", {"mv", "nosuch.md", "y.md"}, "zar: file not found: nosuch.md\n"},
      {"", {"mv", "x.md", "nosuch.md", "notes"}, "zar: file not found: nosuch.md\n"},
      {"", {"cp", "nosuch.md", "y.md"}, "zar: file not found: nosuch.md\n"},
      {"", {"cp", "nosuch.md", "notes"}, "zar: file not found: nosuch.md\n"},
      {"", {"convert", "nosuch.md", "y.html"}, "zar: file not found: nosuch.md\n"},
      {"notes", {"rm", "todo.md"}, "zar: file not found: todo.md" + hint + "\n"},
      {"notes", {"mv", "todo.md", "y.md"}, "zar: file not found: todo.md" + hint + "\n"},
      {"notes", {"cp", "todo.md", "y.md"}, "zar: file not found: todo.md" + hint + "\n"},
      // No hint where the sub-folder does not hold it either, nor for a volume path.
      {"notes", {"rm", "other.md"}, "zar: file not found: other.md\n"},
      {"notes", {"rm", "@home/todo.md"}, "zar: file not found: @home/todo.md\n"},
  };
  for (const Case& c : cases) {
    testing::Chdir in(Path(c.from));
    Ran r = Exec(c.args);
    const std::string line = c.from + " " + ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, 1) << line;
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_EQ(r.out, "") << line;
  }
  EXPECT_EQ(testing::ReadFile(Path("notes/todo.md")), "t\n");
  EXPECT_EQ(testing::ReadFile(Path("x.md")), "x\n");
}

TEST_F(TreeCommandTest, MkdirWithAndWithoutParents) {
  ASSERT_TRUE(base::MkdirAll(Path("a/b")).has_value());
  Ran deep = Exec({"mkdir", "-p", "a/b/c"});
  ASSERT_EQ(deep.code, 0) << deep.err;
  EXPECT_EQ(deep.out, "a/b/c\n");
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  Ran again = Exec({"mkdir", "a/b/c", "--parents"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "a/b/c\n");

  Ran plain = Exec({"mkdir", "./x/"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, "x\n");
  Ran exists = Exec({"mkdir", "x"});
  EXPECT_EQ(exists.code, 1);
  EXPECT_NE(exists.err.find("destination already exists"), std::string::npos) << exists.err;

  // Without -p a missing parent is an error, not made on the way; the folders made
  // before the failing word stay, and so do their lines.
  Ran missing = Exec({"mkdir", "y", "no/such/dir", "w"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "y\n");
  EXPECT_EQ(missing.err, "zar: parent no/such: file not found\n");
  EXPECT_TRUE(fs::is_directory(Path("y")));
  EXPECT_FALSE(fs::exists(Path("no")));
  EXPECT_FALSE(fs::exists(Path("w")));

  Ran root = Exec({"mkdir", "-p", ""});
  EXPECT_EQ(root.code, 1);
  EXPECT_EQ(root.err, "zar: the project root itself cannot be changed\n");
}

TEST_F(TreeCommandTest, CreateStopsAtTheFirstFailure) {
  Ran made = Exec({"create", "n.canvas", "n.canvas", "later.txt"});
  EXPECT_EQ(made.code, 1);
  EXPECT_EQ(made.out, "n.canvas\n");
  EXPECT_NE(made.err.find("destination already exists"), std::string::npos) << made.err;
  EXPECT_FALSE(testing::ReadFile(Path("n.canvas")).empty());  // a canvas starts with content
  EXPECT_FALSE(fs::exists(Path("later.txt")));

  Ran plain = Exec({"create", "docs/empty.txt"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, "docs/empty.txt\n");
  EXPECT_EQ(testing::ReadFile(Path("docs/empty.txt")), "");
  Ran root = Exec({"create", "./"});
  EXPECT_EQ(root.code, 1);
  EXPECT_EQ(root.err, "zar: the project root itself cannot be changed\n");
}

class TrashCommandTest : public ContentProjectTest {
 protected:
  // The identifier of each "trashed PATH  ID" line.
  static std::vector<std::string> TrashedIDs(const std::string& out) {
    std::vector<std::string> ids;
    size_t at = 0;
    while ((at = out.find("  ", at)) != std::string::npos) {
      ids.push_back(out.substr(at + 2, 16));
      at += 2;
    }
    return ids;
  }
  static std::optional<std::vector<trash::Item>> Items(const std::string& text) {
    std::vector<trash::Item> items;
    if (!json::Decode(text, items)) return std::nullopt;
    return items;
  }
};

TEST_F(TrashCommandTest, RemoveListRestore) {
  Ran empty = Exec({"trash"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "Trash is empty.\n");
  Ran empty_json = Exec({"trash", "--json"});
  EXPECT_EQ(empty_json.code, 0);
  EXPECT_EQ(empty_json.out, "[]\n");

  testing::WriteFile(Path("a/m.note"), "# m\n");
  Ran rm = Exec({"rm", "a/m.note", "./a/m.note"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  ASSERT_EQ(rm.out.size(), std::string("trashed @home/a/m.note  ").size() + 17) << rm.out;
  EXPECT_TRUE(rm.out.starts_with("trashed @home/a/m.note  ")) << rm.out;
  std::vector<std::string> ids = TrashedIDs(rm.out);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(fs::exists(Path("a/m.note")));

  Ran listed = Exec({"trash", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto items = Items(listed.out);
  ASSERT_TRUE(items.has_value()) << listed.out;
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Reason, "removed");
  EXPECT_EQ((*items)[0].Original, "@home/a/m.note");
  EXPECT_EQ((*items)[0].Kind, "file");
  Ran table = Exec({"trash", "list", "a/m.note"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.out, "ID                KIND  WHY               SIZE  ORIGINAL\n" + ids[0] +
                           "  file  removed            4 B  @home/a/m.note\n");

  // A path that is taken again blocks the restore; once it is free the item comes back.
  testing::WriteFile(Path("a/m.note"), "new\n");
  Ran blocked = Exec({"trash", "restore", ids[0]});
  EXPECT_EQ(blocked.code, 1);
  EXPECT_NE(blocked.err.find("destination already exists"), std::string::npos) << blocked.err;
  fs::remove(Path("a/m.note"));
  Ran restored = Exec({"trash", "restore", ids[0]});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(restored.out, "restored @home/a/m.note\n");
  EXPECT_EQ(testing::ReadFile(Path("a/m.note")), "# m\n");
  EXPECT_EQ(Exec({"trash"}).out, "Trash is empty.\n");

  Ran root = Exec({"rm", "."});
  EXPECT_EQ(root.code, 1);
  EXPECT_EQ(root.err, "zar: the project root itself cannot be changed\n");
  Ran surplus = Exec({"trash", "list", "a", "b"});
  EXPECT_EQ(surplus.code, 2);
  EXPECT_EQ(surplus.err, "zar: usage: zar trash list [PATH] [--json]\n");
  Ran bare_restore = Exec({"trash", "restore", "--all"});
  EXPECT_EQ(bare_restore.code, 2);
  EXPECT_EQ(bare_restore.err, "zar: usage: zar trash restore ID...\n");
}

TEST_F(TrashCommandTest, PurgeForGood) {
  const std::string kPurgeUsage = "zar: usage: zar trash purge ID... | zar trash purge --all\n";
  Ran none = Exec({"trash", "purge", "--all"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, kPurgeUsage);

  testing::WriteFile(Path("gone.txt"), "g\n");
  Ran rm = Exec({"rm", "--purge", "gone.txt"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "purged @home/gone.txt\n");
  EXPECT_EQ(Exec({"trash"}).out, "Trash is empty.\n");

  // A folder goes entry by entry, with the scan display's lines on standard error.
  for (int i = 0; i < 5; i++) testing::WriteFile(Path("big/s/f" + std::to_string(i) + ".txt"), "f\n");
  Ran big = Exec({"rm", "--purge", "big"});
  ASSERT_EQ(big.code, 0) << big.err;
  EXPECT_EQ(big.out, "purged @home/big\n");
  // Off a terminal the phase's outcome, not its first moment.
  EXPECT_NE(big.err.find("Deleting  7 / 7  100%"), std::string::npos) << big.err;
  EXPECT_EQ(big.err.find("Deleting  0 / 7"), std::string::npos) << big.err;
  EXPECT_FALSE(std::filesystem::exists(Path("big")));
  EXPECT_EQ(Exec({"trash"}).out, "Trash is empty.\n");

  // --all takes every item and ignores the identifiers typed after purge.
  testing::WriteFile(Path("p.txt"), "p\n");
  testing::WriteFile(Path("q.txt"), "q\n");
  ASSERT_EQ(Exec({"rm", "p.txt", "q.txt"}).code, 0);
  Ran all = Exec({"trash", "purge", "0000000000000000", "--all"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 2) << all.out;
  EXPECT_EQ(all.out.find("0000000000000000"), std::string::npos);
  EXPECT_EQ(Exec({"trash"}).out, "Trash is empty.\n");
}

TEST_F(TrashCommandTest, PurgeFailingPartWayReportsWhatWasDeleted) {
  testing::WriteFile(Path("one.txt"), "1\n");
  testing::WriteFile(Path("two.txt"), "2\n");
  Ran rm = Exec({"rm", "one.txt", "two.txt"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  std::vector<std::string> ids = TrashedIDs(rm.out);
  ASSERT_EQ(ids.size(), 2u);

  Ran purge = Exec({"trash", "purge", ids[0], "ffffffffffffffff", ids[1]});
  EXPECT_EQ(purge.code, 1);
  EXPECT_EQ(purge.out, "purged " + ids[0] + "\n");
  EXPECT_EQ(purge.err, "zar: purge ffffffffffffffff: trash item not found\n");
  // The item after the failing one was not touched.
  Ran left = Exec({"trash", "--json"});
  auto items = Items(left.out);
  ASSERT_TRUE(items.has_value()) << left.out;
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].ID, ids[1]);
}

}  // namespace
}  // namespace zar::cli
