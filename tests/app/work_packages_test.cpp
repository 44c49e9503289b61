// Agent work packages: assembly across volumes, the saved prompt, the paste fence, and
// previews and applies of article and rename replies, which only touch the package's
// own files and new files in its folder, each in its own volume.
#include "app/agent/work_packages.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/core/fingerprint.h"
#include "app/engine.h"
#include "app/save/project_saves.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "project_fixture.h"

namespace zar::app {
namespace {

using testing::Bg;
using testing::ProjectTest;

TEST(WorkPackagePasteTest, StripsOneFence) {
  struct Case {
    std::string reply, want, err;
  } cases[] = {
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}", ""},   {"  ```\n{\"a\": 1}\n\n```  \n\n", "{\"a\": 1}", ""},
      {"{\"plain\": true}\n", "{\"plain\": true}", ""}, {"```json\n{\"a\": 1}\n", "", "paste fence is not closed"},
      {"```json", "", "paste fence is incomplete"},     {" \n\t", "", "paste is empty"},
  };
  for (const auto& c : cases) {
    auto got = stripWorkPackagePaste(c.reply);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.reply << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.reply;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(WorkPackageNameTest, UtcWithNanosecondsAndHex) {
  EXPECT_EQ(workPackageFileName(1797268560000000123LL, "0a1b2c3d4e5f"),
            "work-package-20261214T171600.000000123Z-0a1b2c3d4e5f.md");
}

class WorkPackagesTest : public ProjectTest {
 protected:
  // home: docs/a.txt, docs/b.txt, docs/sub/c.png, other/x.article; usb: docs/a.txt.
  Engine& Project() {
    usb_ = Outside("usb");
    WriteFile(base::Join(root_, "docs", "a.txt"), "home a");
    WriteFile(base::Join(root_, "docs", "b.txt"), "home b");
    WriteFile(base::Join(root_, "docs", "sub", "c.png"), "png");
    WriteFile(base::Join(root_, "other", "x.article"), "{}");
    WriteFile(base::Join(usb_, "docs", "a.txt"), "usb a");
    AddVolume("usb", usb_);
    return OpenScanned({"home", "usb"});
  }
  std::string home(std::string_view rel) { return zar::testing::ReadFile(base::Join(root_, rel)); }
  std::string usb_;
};

TEST_F(WorkPackagesTest, AssembleListsEveryVolumeByItsVolumePath) {
  Engine& e = Project();
  auto pkg = e.Agent().AssembleWorkPackage(Bg(), "/docs/", "naive", "  ");
  ASSERT_TRUE(pkg.has_value()) << pkg.error().Message();
  EXPECT_EQ(pkg->Folder, "docs");
  EXPECT_EQ(pkg->Files, (std::vector<std::string>{"@home/docs/a.txt", "@home/docs/b.txt", "@home/docs/sub/c.png",
                                                  "@usb/docs/a.txt"}));
  EXPECT_EQ(pkg->Question, "Create an Article JSON 0.1 document that presents these files in reading order.");
  EXPECT_EQ(pkg->PromptDigest, base::Sha256Hex(pkg->Prompt));
  EXPECT_TRUE(pkg->OperationsShape.empty());
  EXPECT_NE(pkg->Prompt.find("## Files\n\n- @home/docs/a.txt\n- @home/docs/b.txt\n- @home/docs/sub/c.png\n"
                             "- @usb/docs/a.txt\n\n## Question\n\n"),
            std::string::npos)
      << pkg->Prompt;
  EXPECT_EQ(pkg->Prompt.find("project-relative"), std::string::npos) << "the listing gives volume paths";
  EXPECT_TRUE(pkg->Prompt.starts_with("# Work package \xE2\x80\x94 proj\n\n## Source folder\n\n`docs`\n\n"));
  EXPECT_TRUE(pkg->Prompt.ends_with("zar does not call a model; you are the courier.\n"));

  auto again = e.Agent().AssembleWorkPackage(Bg(), "docs", "naive", "");
  EXPECT_EQ(again->PromptDigest, pkg->PromptDigest);
  auto ops = e.Agent().AssembleWorkPackage(Bg(), "docs\\sub", "operations", "Line one\nline *two*");
  ASSERT_TRUE(ops.has_value());
  EXPECT_EQ(ops->Folder, "docs/sub");
  EXPECT_NE(ops->Prompt.find("## Question\n\nLine one\nline *two*\n"), std::string::npos);
  EXPECT_NE(ops->Prompt.find("Only op \\\"rename\\\" is supported."), std::string::npos);
  EXPECT_TRUE(ops->ArticleSchema.empty());
  EXPECT_EQ(e.Agent().AssembleWorkPackage(Bg(), "docs/b.txt", "naive", "")->Files,
            std::vector<std::string>{"@home/docs/b.txt"});

  struct Bad {
    std::string folder, recipe, err;
  } bad[] = {
      {"docs", "Naive", "unknown work package recipe \"Naive\""},
      {"//", "naive", "folder path required"},
      {"@home/docs", "naive", "no indexed files under @home/docs"},
      {"nothing", "operations", "no indexed files under nothing"},
  };
  for (const auto& b : bad) {
    auto r = e.Agent().AssembleWorkPackage(Bg(), b.folder, b.recipe, "");
    ASSERT_FALSE(r.has_value()) << b.folder;
    EXPECT_EQ(r.error().Message(), b.err);
  }
  EXPECT_FALSE(e.Agent().AssembleWorkPackage(Bg(), "../up", "naive", "").has_value());
}

TEST_F(WorkPackagesTest, SaveNeedsTheDigestTheCallerSaw) {
  Engine& e = Project();
  auto pkg = e.Agent().AssembleWorkPackage(Bg(), "docs", "naive", "");
  ASSERT_TRUE(pkg.has_value());
  for (std::string digest : {std::string(), std::string(64, '0')}) {
    auto r = e.Agent().SaveWorkPackage(Bg(), "docs", "naive", "", digest);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrFileChanged));
    EXPECT_EQ(r.error().Message(), "file changed on disk since it was read: work package changed; prepare it again");
  }
  EXPECT_FALSE(base::Exists(base::Join(root_, "Work packages")));

  auto saved = e.Agent().SaveWorkPackage(Bg(), "docs", "naive", "", pkg->PromptDigest);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_TRUE(std::regex_match(saved->Path,
                               std::regex(R"(@home/Work packages/work-package-\d{8}T\d{6}\.\d{9}Z-[0-9a-f]{12}\.md)")))
      << saved->Path;
  EXPECT_EQ(saved->Size, static_cast<int64_t>(pkg->Prompt.size()));
  EXPECT_EQ(home(saved->Path.substr(6)), pkg->Prompt);
  // A second save finds the folder there already.
  auto second = e.Agent().SaveWorkPackage(Bg(), "docs", "naive", "", pkg->PromptDigest);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_NE(second->Path, saved->Path);
}

TEST_F(WorkPackagesTest, ArticleRepliesPreviewAndApply) {
  Engine& e = Project();
  const std::string fenced =
      "```json\n{\"title\": \"Tour\", \"blocks\": [{\"type\": \"text\", \"text\": \"hi\"}, "
      "{\"type\": \"file\", \"path\": \"@home/docs/sub/c.png\"}, "
      "{\"type\": \"file\", \"file\": \"other/x.article\"}]}\n```";
  auto preview = e.Agent().PreviewWorkPackagePaste(Bg(), "docs", "naive", "", fenced);
  ASSERT_TRUE(preview.has_value()) << preview.error().Message();
  EXPECT_EQ(preview->Summary, "Write article \"Tour\" (3 blocks) to docs/untitled.article");
  EXPECT_EQ(preview->ArticleDest, "docs/untitled.article");
  EXPECT_FALSE(base::Exists(base::Join(root_, "docs", "untitled.article")));

  auto applied = e.Agent().ApplyWorkPackagePaste(Bg(), "docs", "naive", "", fenced);
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  EXPECT_EQ(applied->Path, "@home/docs/untitled.article");
  const std::string body = *stripWorkPackagePaste(fenced);
  EXPECT_EQ(home("docs/untitled.article"), body);

  // Now one of the package's files: a second reply replaces it and keeps the first.
  const std::string second = "{\"title\": \"Again\", \"blocks\": []}";
  auto over = e.Agent().ApplyWorkPackagePaste(Bg(), "docs", "naive", "docs/untitled.article", second);
  ASSERT_TRUE(over.has_value()) << over.error().Message();
  EXPECT_EQ(home("docs/untitled.article"), second);
  auto versions = e.Saves().Versions(Bg(), "docs/untitled.article");
  ASSERT_TRUE(versions.has_value());
  ASSERT_FALSE(versions->empty());
  auto kept = e.Saves().VersionContent(Bg(), versions->front().ID);
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_EQ(kept->first, body);

  // A new article in a folder that does not exist yet, with its letter case kept.
  auto nested = e.Agent().ApplyWorkPackagePaste(Bg(), "docs", "naive", "/docs/new/Story.ARTICLE/", second);
  ASSERT_TRUE(nested.has_value()) << nested.error().Message();
  EXPECT_EQ(home("docs/new/Story.ARTICLE"), second);

  struct Bad {
    std::string dest, reply, err;
  } bad[] = {
      {"", "{\"title\": \" \", \"blocks\": []}", "article title is required"},
      {"", "{\"title\": \"T\"}", "article blocks are required"},
      {"", "{\"title\": \"T\", \"blocks\": null}", "article blocks are required"},
      {"docs/story.txt", second, "destination must be a .article path"},
      {"", "{\"title\": \"T\", \"blocks\": [{\"type\": \"text\"}, {\"type\": \"file\", \"path\": \"docs/nope.png\"}]}",
       "block 1: unknown file \"docs/nope.png\""},
      {"", "{\"title\": \"T\", \"blocks\": [{\"type\": \"file\", \"file\": \" \"}]}",
       "block 0: file block needs file or path"},
      // Other files of the project are never overwritten, and new files stay in the folder.
      {"other/x.article", second, "destination \"other/x.article\" is outside the package folder docs"},
      {"elsewhere/new.article", second, "destination \"elsewhere/new.article\" is outside the package folder docs"},
  };
  for (const auto& b : bad) {
    auto r = e.Agent().ApplyWorkPackagePaste(Bg(), "docs", "naive", b.dest, b.reply);
    ASSERT_FALSE(r.has_value()) << b.reply;
    EXPECT_EQ(r.error().Message(), b.err);
  }
  EXPECT_EQ(home("other/x.article"), "{}");
  EXPECT_FALSE(e.Agent().PreviewWorkPackagePaste(Bg(), "docs", "naive", "", "{oops").has_value());
  EXPECT_EQ(e.Agent().PreviewWorkPackagePaste(Bg(), "docs", "bulk", "", second).error().Message(),
            "unknown work package recipe \"bulk\"");

  // A file in the folder that the index does not list is not the package's to replace.
  WriteFile(base::Join(root_, "docs", "unlisted.article"), "mine");
  auto unlisted = e.Agent().ApplyWorkPackagePaste(Bg(), "docs", "naive", "docs/unlisted.article", second);
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error().Message(),
            "destination \"docs/unlisted.article\" already exists and is not one of the package's files");
  EXPECT_EQ(home("docs/unlisted.article"), "mine");
}

TEST_F(WorkPackagesTest, RenamesStayInTheirVolumeAndThePackage) {
  Engine& e = Project();
  // The usb file is renamed in its own volume; the home file of the same name stays.
  auto done = e.Agent().ApplyWorkPackagePaste(
      Bg(), "docs", "operations", "",
      "{\"operations\": [{\"op\": \" \", \"from\": \"@usb/docs/a.txt\", \"to\": \"docs/z.txt\"}]}");
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(done->Renames, (std::vector<WorkPackageRename>{{"@usb/docs/a.txt", "@usb/docs/z.txt"}}));
  EXPECT_EQ(zar::testing::ReadFile(base::Join(usb_, "docs", "z.txt")), "usb a");
  EXPECT_EQ(home("docs/a.txt"), "home a");
  EXPECT_FALSE(base::Exists(base::Join(root_, "docs", "z.txt")));

  struct Bad {
    std::string ops, err;
  } bad[] = {
      {"[]", "operations array is empty"},
      {"[{\"op\": \"Rename\", \"from\": \"docs/a.txt\", \"to\": \"docs/q.txt\"}]",
       "operation 0: unsupported op \"Rename\""},
      {"[{\"from\": \"docs/a.txt\", \"to\": \"/\"}]", "operation 0: from and to required"},
      // Known to the index, but not one of the package's files.
      {"[{\"from\": \"other/x.article\", \"to\": \"docs/x.article\"}]",
       "operation 0: unknown source \"other/x.article\""},
      {"[{\"from\": \"docs/a.txt\", \"to\": \"other/a.txt\"}]",
       "operation 0: destination \"other/a.txt\" is outside the package folder docs"},
      {"[{\"from\": \"docs/a.txt\", \"to\": \"@usb/docs/a2.txt\"}]",
       "operation 0: destination \"@usb/docs/a2.txt\" is outside the volume of \"docs/a.txt\""},
      {"[{\"from\": \"docs/a.txt\", \"to\": \"../up.txt\"}]",
       "operation 0: invalid destination parent for \"../up.txt\""},
  };
  for (const auto& b : bad) {
    auto r = e.Agent().PreviewWorkPackagePaste(Bg(), "docs", "operations", "", "{\"operations\": " + b.ops + "}");
    ASSERT_FALSE(r.has_value()) << b.ops;
    EXPECT_EQ(r.error().Message(), b.err);
  }

  // Three renames whose second fails: the first stays done, the second's source is named.
  auto partial =
      e.Agent().ApplyWorkPackagePaste(Bg(), "docs", "operations", "",
                                      "{\"operations\": [{\"from\": \"docs/a.txt\", \"to\": \"docs/a1.txt\"}, "
                                      "{\"from\": \"docs/b.txt\", \"to\": \"docs/sub/c.png\"}, {\"from\": "
                                      "\"docs/sub/c.png\", \"to\": \"docs/c.png\"}]}");
  ASSERT_FALSE(partial.has_value());
  EXPECT_TRUE(partial.error().Message().starts_with("rename @home/docs/b.txt: ")) << partial.error().Message();
  EXPECT_EQ(home("docs/a1.txt"), "home a");
  EXPECT_EQ(home("docs/b.txt"), "home b");
  EXPECT_EQ(home("docs/sub/c.png"), "png");
}

}  // namespace
}  // namespace zar::app
