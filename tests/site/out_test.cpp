#include "site/out.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fsutil.h"
#include "files/index/errors.h"
#include "../support/tempdir.h"

namespace zar::site {
namespace {

using zar::testing::ReadFile;
using zar::testing::TempDir;

// The names in folder abs, or nothing when it cannot be listed.
std::vector<std::string> names(const std::string& abs) {
  auto n = base::ReadDirNames(abs);
  return n ? *n : std::vector<std::string>{};
}

TEST(DefaultOut, FolderBesideTheTree) {
  struct Case {
    const char* tree;
    const char* want;
  } cases[] = {
      {"blog/main.sitetree", "blog/main"}, {"site.sitetree", "site"},   {"docs/my.site.sitetree", "docs/my.site"},
      {".sitetree", "_site"},             {"a/.sitetree", "a/_site"}, {"a\\b.sitetree", "a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultOut(c.tree), c.want) << c.tree;
}

TEST(ResolveOut, AcceptsAndRefusesByTheRules) {
  TempDir dir;
  struct Case {
    const char* tree_path;
    const char* tree_out;
    const char* override_out;
    const char* want;  // the folder, or the error text
    bool ok;
  } cases[] = {
      {"blog/main.sitetree", "", "  out/site  ", "out/site", true},
      {"blog/main.sitetree", " web\\public ", "", "web/public", true},
      {"blog/main.sitetree", "", "", "blog/main", true},
      {"blog/main.sitetree", "", "./", "site: out cannot be the project root", false},
      {"blog/main.sitetree", "/", "", "site: out cannot be the project root", false},
      {"blog/main.sitetree", "", "../x", "path escapes project root", false},
      {"blog/main.sitetree", "", "a..b", "path escapes project root", false},
      {"blog/main.sitetree", "", ".zevarizov/site", "site: out cannot be inside .zevarizov", false},
      {"blog/main.sitetree", ".zevarizov", "", "site: out cannot be inside .zevarizov", false},
      {"blog/main.sitetree", "blog", "", "site: out blog would contain blog/main.sitetree", false},
      {"blog/main.sitetree", "blog/main.sitetree", "", "site: out blog/main.sitetree would contain blog/main.sitetree",
       false},
  };
  for (const Case& c : cases) {
    files::SiteTree tree;
    tree.Out = c.tree_out;
    auto got = ResolveOut(dir.Path(), c.tree_path, c.override_out, tree);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.override_out << c.tree_out << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.override_out << c.tree_out << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  files::SiteTree tree;
  auto escapes = ResolveOut(dir.Path(), "t.sitetree", "../x", tree);
  EXPECT_TRUE(escapes.error().Is(files::ErrPathEscapes));
}

TEST(OutStage, RefusesFilesAndForeignFolders) {
  TempDir dir;
  dir.Write("site", "a file");
  auto file = prepareOutStage(dir.Path(), "site");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Message(), "site: site is not a directory");

  dir.Write("blog/main/notes.txt", "mine");
  auto foreign = prepareOutStage(dir.Path(), "blog/main");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Message(), "site: blog/main exists and is not a previous compile");
  EXPECT_EQ(names(dir / "blog"), std::vector<std::string>{"main"});

  ASSERT_TRUE(base::MkdirAll(dir / "empty"));
  auto empty = prepareOutStage(dir.Path(), "empty");
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  ASSERT_TRUE(publishOut(dir.Path(), "empty", empty->rel));
  EXPECT_EQ(ReadFile(dir / "empty/.zar-compile.json"), "{}\n");
}

TEST(OutStage, StageHoldsAssetsAndMarkerAndCleansUp) {
  TempDir dir;
  auto stage = prepareOutStage(dir.Path(), "blog/main");
  ASSERT_TRUE(stage.has_value()) << stage.error().Message();
  EXPECT_TRUE(stage->rel.starts_with("blog/.main.zar-stage-")) << stage->rel;
  EXPECT_EQ(stage->rel.find_first_not_of("0123456789", std::string("blog/.main.zar-stage-").size()),
            std::string::npos);
  EXPECT_EQ(ReadFile(dir.Path(stage->rel) + "/.zar-compile.json"), "{}\n");
  auto assets = base::Stat(dir.Path(stage->rel) + "/assets");
  ASSERT_TRUE(assets.has_value());
  EXPECT_TRUE(assets->IsDir());
  EXPECT_TRUE(UnderExport(dir.Path(), dir.Path(stage->rel) + "/a/b.html"));

  auto marker = ReadStamp(dir.Path(), stage->rel);
  ASSERT_TRUE(marker.has_value()) << marker.error().Message();
  EXPECT_TRUE(marker->Trees.empty());

  stage->cleanup();
  EXPECT_EQ(names(dir / "blog"), std::vector<std::string>{});
}

TEST(OutStage, PublishReplacesTheExportAndLeavesNothingBeside) {
  TempDir dir;
  auto compile = [&](const std::vector<std::string>& pages) {
    auto stage = prepareOutStage(dir.Path(), "blog/main");
    ASSERT_TRUE(stage.has_value()) << stage.error().Message();
    std::string abs = dir.Path(stage->rel);
    Stamp st;
    st.Trees = {"blog/main.sitetree"};
    st.Out = "blog/main";
    for (const std::string& p : pages) {
      zar::testing::WriteFile(abs + "/" + p, "<p>" + p + "</p>");
      st.Pages.push_back(Page{p, "blog/main/" + p, "blog/main.sitetree", "page"});
    }
    ASSERT_TRUE(writeStamp(abs, st));
    auto published = publishOut(dir.Path(), "blog/main", stage->rel);
    ASSERT_TRUE(published.has_value()) << published.error().Message();
    stage->cleanup();
  };
  compile({"index.html", "old/index.html"});
  compile({"index.html"});
  EXPECT_EQ(names(dir / "blog"), std::vector<std::string>{"main"});
  EXPECT_EQ(names(dir / "blog/main"), (std::vector<std::string>{".zar-compile.json", "assets", "index.html"}));
  auto st = ReadStamp(dir.Path(), "blog/main");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_EQ(st->Pages.size(), 1u);
  EXPECT_EQ(st->Trees, std::vector<std::string>{"blog/main.sitetree"});

  EXPECT_TRUE(UnderExport(dir.Path(), dir / "blog/main/deep/er/page.html"));
  EXPECT_FALSE(UnderExport(dir.Path(), dir / "blog/beside.html"));
}

TEST(Stamp, WrittenIndentedWithMembersInOrder) {
  TempDir dir;
  Stamp st;
  st.WrittenAt = base::Time::Date(2026, 12, 15, 17, 36, 6, 500000000);
  st.Trees = {"blog/main.sitetree"};
  st.Out = "blog/main";
  st.Pages = {Page{"about", "blog/main/about/index.html", "blog/main.sitetree", "page"},
              Page{"x", "blog/main/x/index.html", "blog/main.sitetree", ""}};
  st.Bundle = true;
  st.Inputs = {Input{"gone.md", ""}, Input{"x.md", std::string(64, 'a')}};
  ASSERT_TRUE(writeStamp(dir.Path(), st));
  EXPECT_EQ(ReadFile(dir / ".zar-compile.json"),
            "{\n"
            "  \"writtenAt\": \"2026-12-15T17:36:06.5Z\",\n"
            "  \"trees\": [\n"
            "    \"blog/main.sitetree\"\n"
            "  ],\n"
            "  \"out\": \"blog/main\",\n"
            "  \"pages\": [\n"
            "    {\n"
            "      \"id\": \"about\",\n"
            "      \"path\": \"blog/main/about/index.html\",\n"
            "      \"tree\": \"blog/main.sitetree\",\n"
            "      \"kind\": \"page\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"x\",\n"
            "      \"path\": \"blog/main/x/index.html\",\n"
            "      \"tree\": \"blog/main.sitetree\"\n"
            "    }\n"
            "  ],\n"
            "  \"bundle\": true,\n"
            "  \"inputs\": [\n"
            "    {\n"
            "      \"path\": \"gone.md\"\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"x.md\",\n"
            "      \"digest\": \"" + std::string(64, 'a') + "\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  struct stat info;
  ASSERT_EQ(::stat((dir / ".zar-compile.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  Stamp none;
  none.Trees = {"t.sitetree"};
  none.Bundle = true;
  EXPECT_EQ(*json::Encode(none), R"({"writtenAt":"0001-01-01T00:00:00Z","trees":["t.sitetree"],"pages":null,"bundle":true})");

  auto back = ReadStamp(dir.Path(), "");
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->WrittenAt, st.WrittenAt);
  EXPECT_EQ(back->Inputs.size(), 2u);
}

TEST(Stamp, ReadFailuresGiveTheError) {
  TempDir dir;
  EXPECT_FALSE(ReadStamp(dir.Path(), "nowhere").has_value());
  dir.Write("bad/.zar-compile.json", "{not json");
  EXPECT_FALSE(ReadStamp(dir.Path(), "bad").has_value());
}

// A crash between the two renames of a swap leaves the export under its backup name;
// the next compile of the tree puts it back before anything else happens.
TEST(SettleOutSwap, RestoresTheBackupOfAMissingExport) {
  TempDir dir;
  dir.Write("blog/.main.zar-backup-123/.zar-compile.json", R"({"trees":["blog/main.sitetree"]})");
  dir.Write("blog/.main.zar-backup-123/index.html", "last good");
  dir.Write("blog/.main.zar-stage-456/.zar-compile.json", "{}\n");
  dir.Write("blog/.main.zar-stage-x1/keep.txt", "not ours");
  dir.Write("blog/.other.zar-stage-7/keep.txt", "another tree's");

  auto stage = prepareOutStage(dir.Path(), "blog/main");
  ASSERT_TRUE(stage.has_value()) << stage.error().Message();
  EXPECT_EQ(ReadFile(dir / "blog/main/index.html"), "last good");
  std::vector<std::string> left;
  for (const std::string& n : names(dir / "blog")) {
    if (dir.Path("blog/" + n) != dir.Path(stage->rel)) left.push_back(n);
  }
  EXPECT_EQ(left, (std::vector<std::string>{".main.zar-stage-x1", ".other.zar-stage-7", "main"}));
  stage->cleanup();
}

TEST(SettleOutSwap, DropsLeftoversBesideAPresentExport) {
  TempDir dir;
  dir.Write("site/.zar-compile.json", "{}\n");
  dir.Write("site/index.html", "current");
  dir.Write(".site.zar-backup-9/.zar-compile.json", "{}\n");
  dir.Write(".site.zar-backup-9/index.html", "replaced");
  dir.Write(".site.zar-stage-10/.zar-compile.json", "{}\n");
  ASSERT_TRUE(settleOutSwap(dir.Path(), "site"));
  EXPECT_EQ(ReadFile(dir / "site/index.html"), "current");
  EXPECT_FALSE(base::Exists(dir / ".site.zar-backup-9"));
  EXPECT_FALSE(base::Exists(dir / ".site.zar-stage-10"));
}

}  // namespace
}  // namespace zar::site
