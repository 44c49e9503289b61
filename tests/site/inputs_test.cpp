#include "site/inputs.h"

#include <gtest/gtest.h>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/sqlite.h"
#include "files/index/errors.h"
#include "../support/tempdir.h"

namespace zar::site {
namespace {

namespace sql = base::sqlite;

std::vector<std::string> inputPaths(const std::vector<Input>& inputs) {
  std::vector<std::string> out;
  for (const auto& in : inputs) out.push_back(in.Path);
  return out;
}

TEST(Inputs, AddRecordsOnceAndUnchangedDigestsAgain) {
  zar::testing::TempDir dir;
  dir.Write("docs/a.md", "alpha");
  int resolved = 0;
  // Every digest resolves its path once, so the resolver counts digests.
  PathResolver counting = [&](std::string_view) -> Result<std::string> {
    ++resolved;
    return std::string();
  };
  inputSet set(dir.Path(), counting);
  ASSERT_TRUE(set.add("  docs\\a.md  "));
  ASSERT_TRUE(set.add("docs/a.md"));
  ASSERT_TRUE(set.add("   "));
  EXPECT_EQ(resolved, 1);
  auto list = set.list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Path, "docs/a.md");
  EXPECT_EQ(list[0].Digest, base::Sha256Hex("alpha"));

  auto same = set.unchanged();
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(*same);
  EXPECT_EQ(resolved, 2);
  EXPECT_FALSE(inputsStale(dir.Path(), list, counting));

  dir.Write("docs/a.md", "beta");
  same = set.unchanged();
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(*same);
  EXPECT_TRUE(inputsStale(dir.Path(), list, counting));
}

TEST(Inputs, MissingRefusedAndFolderInputs) {
  zar::testing::TempDir dir;
  dir.Write(".zevarizov/secret.md", "x");
  ASSERT_TRUE(base::MkdirAll(dir / "folder"));
  inputSet set(dir.Path(), {});
  // A missing file and a reference no page may read are recorded without content.
  ASSERT_TRUE(set.add("later.md"));
  ASSERT_TRUE(set.add(".zevarizov/secret.md"));
  ASSERT_TRUE(set.add("../outside.md"));
  for (const Input& in : set.list()) EXPECT_EQ(in.Digest, "") << in.Path;
  std::vector<Input> stamp = set.list();
  EXPECT_FALSE(inputsStale(dir.Path(), stamp, {}));
  dir.Write("later.md", "now here");
  EXPECT_TRUE(inputsStale(dir.Path(), stamp, {}));

  auto added = set.add("folder");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().Message(), "site input folder: not a regular file");
  EXPECT_TRUE(added.error().Is(files::ErrNotRegular));
  EXPECT_EQ(set.list().size(), 3u);

  EXPECT_TRUE(inputsStale(dir.Path(), {}, {}));
  EXPECT_TRUE(inputsStale(dir.Path(), {Input{"", ""}}, {}));
  EXPECT_TRUE(inputsStale(dir.Path(), {Input{"folder", ""}}, {}));
}

TEST(Inputs, VolumePathsGoThroughTheResolver) {
  zar::testing::TempDir dir;
  dir.Write("vol/pics/a.png", "png");
  PathResolver resolve = [&](std::string_view p) -> Result<std::string> {
    if (p == "@media/pics/a.png") return dir / "vol/pics/a.png";
    return std::string();
  };
  inputSet set(dir.Path(), resolve);
  ASSERT_TRUE(set.add("@media/pics/a.png"));
  ASSERT_TRUE(set.add("b.md"));
  ASSERT_TRUE(set.add("a.md"));
  auto list = set.list();
  EXPECT_EQ(inputPaths(list), (std::vector<std::string>{"@media/pics/a.png", "a.md", "b.md"}));
  EXPECT_EQ(list[0].Digest, base::Sha256Hex("png"));
}

TEST(Inputs, TreeContributesItsOwnFiles) {
  zar::testing::TempDir dir;
  dir.Write("_zar/layouts/default.html.layout",
            R"({"title":"Default","kind":"html","assets":[{"role":"template","file":"_zar/layouts/default.html"},)"
            R"({"role":"stylesheet","file":"_zar/layouts/default.css"}]})");
  auto tree = files::ParseSiteTree(R"({"root":"home","nodes":[
      {"id":"home","type":"page","title":"Home","when":{"file":"flags/open"},
       "slots":{"body":{"file":"home.md"},"gallery":{"files":[{"file":"a.png"},{"file":"b.png"}]}}},
      {"id":"about","type":"page","title":"About","parent":"home","layout":{"file":"custom.layout"}}],
    "edges":[{"id":"e1","from":"home","to":"about","when":{"file":"flags/edge"}}]})");
  ASSERT_TRUE(tree.has_value()) << tree.error().Message();
  inputSet set(dir.Path(), {});
  ASSERT_TRUE(set.addTree("site.sitetree", *tree));
  EXPECT_EQ(inputPaths(set.list()),
            (std::vector<std::string>{"_zar/layouts/default.css", "_zar/layouts/default.html",
                                      "_zar/layouts/default.html.layout", "a.png", "b.png", "custom.layout",
                                      "flags/edge", "flags/open", "home.md", "site.sitetree"}));
}

// A typed-document index with the tables the index keeps.
void writeTypeStore(const std::string& abs, const std::vector<std::array<std::string, 3>>& docs) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(abs)));
  auto conn = sql::Conn::Open(abs);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Exec(
      "CREATE TABLE IF NOT EXISTS docs (type_id TEXT NOT NULL, path TEXT PRIMARY KEY, name TEXT NOT NULL, "
      "title TEXT NOT NULL, excerpt TEXT NOT NULL, cover TEXT NOT NULL, blocks INTEGER NOT NULL, "
      "modified TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS doc_props (path TEXT NOT NULL, key TEXT NOT NULL, ord INTEGER NOT NULL, "
      "value TEXT NOT NULL, PRIMARY KEY (path, key, ord));"
      "DELETE FROM docs; DELETE FROM doc_props;"));
  for (const auto& [path, title, tag] : docs) {
    ASSERT_TRUE(conn->Run("INSERT INTO docs VALUES('article', ?, ?, ?, '', '', 3, '2026-09-07T09:00:00.25Z')", path,
                          path, title));
    ASSERT_TRUE(conn->Run("INSERT INTO doc_props VALUES(?, 'tags', 0, ?)", path, tag));
  }
}

TEST(Inputs, TypeStoreDigestLeavesOutCompileOutputs) {
  zar::testing::TempDir dir;
  dir.Write("out/.zar-compile.json", "{}");
  std::string store = dir / std::string(kTypeStoreInput);
  EXPECT_EQ(*inputDigest(dir.Path(), kTypeStoreInput, {}), "");

  writeTypeStore(store, {{"posts/a.article", "A", "x"}, {"out/page.article", "Exported", "y"}});
  auto before = inputDigest(dir.Path(), kTypeStoreInput, {});
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  EXPECT_EQ(before->size(), 64u);

  writeTypeStore(store, {{"posts/a.article", "A", "x"}, {"out/page.article", "Exported again", "z"}});
  EXPECT_EQ(*inputDigest(dir.Path(), kTypeStoreInput, {}), *before);

  writeTypeStore(store, {{"posts/a.article", "A", "changed"}, {"out/page.article", "Exported", "y"}});
  EXPECT_NE(*inputDigest(dir.Path(), kTypeStoreInput, {}), *before);
  writeTypeStore(store, {{"posts/a.article", "A2", "x"}, {"out/page.article", "Exported", "y"}});
  EXPECT_NE(*inputDigest(dir.Path(), kTypeStoreInput, {}), *before);
}

// The digest is that of one line per row, a JSON array of its columns: documents, then
// properties, each in path order, those inside an export left out. A document named
// like a folder that holds a stamp lies inside an export; its properties go with it.
TEST(Inputs, TypeStoreDigestIsThatOfItsRowsAsLines) {
  zar::testing::TempDir dir;
  dir.Write("out/.zar-compile.json", "{}");
  dir.Write("posts/folder.article/.zar-compile.json", "{}");
  std::string store = dir / std::string(kTypeStoreInput);
  writeTypeStore(store, {{"posts/b.article", "B <\"quoted\">", "y"},
                         {"top.article", "Top", "t"},
                         {"out/page.article", "Exported", "x"},
                         {"posts/folder.article", "Folder", "f"}});
  auto conn = sql::Conn::Open(store);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Exec("INSERT INTO doc_props VALUES('posts/a.article', 'tags', 1, 'orphan')"));
  const std::string lines =
      "[\"article\",\"posts/b.article\",\"posts/b.article\",\"B \\u003c\\\"quoted\\\"\\u003e\",\"\",\"\",3,"
      "\"2026-09-07T09:00:00.25Z\"]\n"
      "[\"article\",\"top.article\",\"top.article\",\"Top\",\"\",\"\",3,\"2026-09-07T09:00:00.25Z\"]\n"
      "[\"posts/a.article\",\"tags\",1,\"orphan\"]\n"
      "[\"posts/b.article\",\"tags\",0,\"y\"]\n"
      "[\"top.article\",\"tags\",0,\"t\"]\n";
  auto digest = inputDigest(dir.Path(), kTypeStoreInput, {});
  ASSERT_TRUE(digest.has_value()) << digest.error().Message();
  EXPECT_EQ(*digest, base::Sha256Hex(lines));
}

}  // namespace
}  // namespace zar::site
