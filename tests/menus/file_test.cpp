#include "menus/file.h"

#include <gtest/gtest.h>

#include <string>

#include "base/regex.h"
#include "../support/tempdir.h"

namespace zar::menus {
namespace {

using testing::TempDir;

Node fileItem(std::string id) { return Node{std::move(id), "", "", "", {}}; }
Node group(std::string id, std::vector<Node> items, std::string label = "G") {
  return Node{"", std::move(id), std::move(label), "", std::move(items)};
}

TEST(MenusFile, LoadVersionsAndMissingFile) {
  TempDir tmp;
  auto none = Load(tmp.Path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(Remove(tmp.Path()));

  for (std::string text : {"{}", "{\"v\":0}", "{\"v\":1}"}) {
    testing::WriteFile(FilePath(tmp.Path()), text);
    auto f = Load(tmp.Path());
    ASSERT_TRUE(f.has_value()) << text;
    EXPECT_EQ((*f)->V, 1);
  }
  for (auto [text, want] : {std::pair{"{\"v\":2}", "menus: unsupported version 2"},
                            std::pair{"{\"v\":-1}", "menus: unsupported version -1"}}) {
    testing::WriteFile(FilePath(tmp.Path()), text);
    auto f = Load(tmp.Path());
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().Is(ErrUnsupportedVersion));
    EXPECT_EQ(f.error().Message(), want);
  }
  testing::WriteFile(FilePath(tmp.Path()), "{\"v\":");
  auto bad = Load(tmp.Path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("menus.json: ", 0), 0u) << bad.error().Message();
}

TEST(MenusFile, ChildItemsReadAsStringsAndWriteAsObjects) {
  TempDir tmp;
  testing::WriteFile(FilePath(tmp.Path()),
                     R"({"bar":[{"group":"group:a","label":"A","items":["files",{"id":"tags"}]}]})");
  auto f = Load(tmp.Path());
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  ASSERT_EQ((*f)->Bar.size(), 1u);
  EXPECT_EQ((*f)->Bar[0].Items, (std::vector<Node>{fileItem("files"), fileItem("tags")}));
  File file = **f;
  ASSERT_TRUE(Save(tmp.Path(), &file));
  EXPECT_EQ(testing::ReadFile(FilePath(tmp.Path())),
            "{\n  \"v\": 1,\n  \"bar\": [\n    {\n      \"group\": \"group:a\",\n      \"label\": \"A\",\n"
            "      \"items\": [\n        {\n          \"id\": \"files\"\n        },\n        {\n"
            "          \"id\": \"tags\"\n        }\n      ]\n    }\n  ]\n}\n");

  testing::WriteFile(FilePath(tmp.Path()), R"({"bar":["files"]})");
  EXPECT_FALSE(Load(tmp.Path()).has_value());
}

// One broken rule per row; an empty want means the file is valid.
TEST(MenusFile, ValidationLimits) {
  auto items = [](int n, std::string prefix) {
    std::vector<Node> out;
    for (int i = 0; i < n; ++i) out.push_back(fileItem(prefix + std::to_string(i)));
    return out;
  };
  auto groups = [](int n, std::string prefix) {
    std::vector<Node> out;
    for (int i = 0; i < n; ++i) out.push_back(group(prefix + std::to_string(i), {fileItem("x")}));
    return out;
  };
  std::string label40(40, 'L');
  struct Case {
    std::string name;
    File file;
    std::string want;
  };
  std::vector<Case> cases = {
      {"ten bar nodes", File{1, items(10, "i"), {}, {}, {}}, ""},
      {"eleven bar nodes", File{1, items(11, "i"), {}, {}, {}}, "menus: invalid node: too many bar nodes"},
      {"eight groups", File{1, groups(4, "group:b"), groups(4, "group:m"), {}, {}}, ""},
      {"nine groups", File{1, groups(4, "group:b"), groups(5, "group:m"), {}, {}}, "menus: invalid node: too many groups"},
      {"group in group", File{1, {group("group:a", {group("group:b", {fileItem("x")})})}, {}, {}, {}}, ""},
      {"three levels", File{1, {group("group:a", {group("group:b", {group("group:c", {fileItem("x")})})})}, {}, {}, {}},
       "menus: invalid node: group nesting too deep"},
      {"label 40", File{1, {group("group:a", {fileItem("x")}, label40)}, {}, {}, {}}, ""},
      {"label 41", File{1, {group("group:a", {fileItem("x")}, label40 + " ")}, {}, {}, {}},
       "menus: invalid node: group label too long"},
      {"blank label", File{1, {group("group:a", {fileItem("x")}, "  ")}, {}, {}, {}},
       "menus: invalid node: group \"group:a\" needs a label"},
      {"duplicate across lists", File{1, {group("group:a", {})}, {group(" group:a ", {})}, {}, {}},
       "menus: invalid node: duplicate group \"group:a\""},
      {"item equal to group", File{1, {group("group:a", {fileItem("group:a")})}, {}, {}, {}},
       "menus: invalid node: group \"group:a\" has a bad item"},
      {"item with icon at top", File{1, {Node{"files", "", "", "ic", {}}}, {}, {}, {}},
       "menus: invalid node: item \"files\" mixes group fields"},
      {"item with icon in group", File{1, {group("group:a", {Node{"files", "", "", "ic", {}}})}, {}, {}, {}}, ""},
      {"bookmarks holder with label", File{1, {}, {Node{"bookmarks", "", "Mine", "", {}}}, {}, {}}, ""},
      {"bookmarks holder in group", File{1, {group("group:a", {fileItem("bookmarks")})}, {}, {}, {}},
       "menus: invalid node: group \"group:a\" has a bad child"},
      {"twelve children", File{1, {group("group:a", items(12, "c"))}, {}, {}, {}}, ""},
      {"thirteen children", File{1, {group("group:a", items(13, "c"))}, {}, {}, {}},
       "menus: invalid node: group \"group:a\" has too many children"},
      {"five nested groups", File{1, {group("group:a", groups(5, "group:n"))}, {}, {}, {}},
       "menus: invalid node: group \"group:a\" has too many nested groups"},
      {"bad icon", File{1, {Node{"", "group:a", "A", "no:colon", {fileItem("x")}}}, {}, {}, {}},
       "menus: invalid node: group \"group:a\" has bad icon"},
      {"bad group id", File{1, {group("group a", {})}, {}, {}, {}}, "menus: invalid node: group id"},
      {"bad item id", File{1, {fileItem("a/b")}, {}, {}, {}}, "menus: invalid node: item id \"a/b\""},
      {"item id 81 bytes", File{1, {fileItem(std::string(81, 'a'))}, {}, {}, {}},
       "menus: invalid node: item id \"" + std::string(81, 'a') + "\""},
      {"empty node", File{1, {Node{}}, {}, {}, {}}, "menus: invalid node: empty node"},
      {"blank hidden", File{1, {}, {}, {" "}, {}}, "menus: invalid node: empty hidden id"},
      {"version 3", File{3, {}, {}, {}, {}}, "menus: unsupported version 3"},
      {"bookmark without id", File{1, {}, {}, {}, {Bookmark{"", "t", "/files", {}, {}}}},
       "menus: invalid node: bookmark id"},
      {"two bookmarks same id",
       File{1, {}, {}, {}, {Bookmark{"b1", "t", "/a", {}, {}}, Bookmark{"b1", "t", "/b", {}, {}}}}, ""},
  };
  for (Case& c : cases) {
    auto st = Validate(&c.file);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
  EXPECT_EQ(Validate(nullptr).error().Message(), "menus: nil file");
}

TEST(MenusFile, BookmarkHrefRule) {
  for (std::string ok : {"/files", "/files?q=a#top", "/a.b/c", "/%41"}) EXPECT_TRUE(validHref(ok)) << ok;
  for (std::string bad : {"", "files", "//host/x", "https://x/y", "/a/../b", "/a/%2e%2E/b", "/a..b", "/%zz"}) {
    Bookmark b{"b1", "t", bad, {}, {}};
    auto st = normalizeBookmark(b, false);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().Message(), "menus: bookmark href must be a path") << bad;
  }
}

TEST(MenusFile, BookmarkNormalisation) {
  Bookmark blank{"", "  ", "  /files  ", {}, {}};
  ASSERT_TRUE(normalizeBookmark(blank, true));
  EXPECT_EQ(blank.Title, "/files");
  EXPECT_EQ(blank.Href, "/files");
  EXPECT_TRUE(base::Regex::MustCompile("b[0-9a-f]{12}").FullMatch(blank.ID)) << blank.ID;

  Bookmark longer{"b1", std::string(79, 'x') + "\xC3\xBC" + "yz", "/a", {}, {}};
  ASSERT_TRUE(normalizeBookmark(longer, false));
  EXPECT_EQ(longer.Title, std::string(79, 'x') + "\xC3\xBC");

  TempDir tmp;
  File f{1, {}, {}, {}, {Bookmark{"b1", "t", "/a", {}, json::Raw("{not json")}}};
  ASSERT_TRUE(Save(tmp.Path(), &f));
  EXPECT_EQ(testing::ReadFile(FilePath(tmp.Path())).find("extras"), std::string::npos);
}

}  // namespace
}  // namespace zar::menus
