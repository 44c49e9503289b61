// The engines registry, and PDF text against real files made here with ghostscript.
#include "media/engines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/pathutil.h"

namespace zar::media {
namespace {

class EnginesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  std::string Path(const std::string& name) const { return temp_.Path(name); }
  void Write(const std::string& name, const std::string& data) { temp_.Write(name, data); }
  // Builds a PDF with one line of text per page (an empty page where text is "").
  std::string MakePDF(const std::string& name, const std::vector<std::string>& pages) {
    std::string ps = "%!PS\n/Courier findfont 12 scalefont setfont\n";
    for (const std::string& t : pages) {
      if (!t.empty()) ps += "72 720 moveto (" + t + ") show\n";
      ps += "showpage\n";
    }
    Write(name + ".ps", ps);
    std::string cmd = "ps2pdf " + Path(name + ".ps") + " " + Path(name) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return Path(name);
  }
  zar::testing::TempDir temp_{"zar-media-"};
  std::string dir_ = temp_.Path();
};

TEST_F(EnginesTest, RegistryKeysRootsAsGivenAndReleaseStartsAfresh) {
  auto a = For(dir_);
  EXPECT_EQ(a, For(dir_));
  EXPECT_NE(a, For(dir_ + "/"));
  EXPECT_NE(a, For(dir_ + "/Other"));
  EXPECT_NE(For(dir_ + "/Other"), For(dir_ + "/other"));
  EXPECT_EQ(a->cacheDir(), dir_ + "/.zevarizov/cache/wasm");
  EXPECT_EQ(CacheDir("/p"), "/p/.zevarizov/cache/wasm");

  ASSERT_TRUE(a->StartVideo().has_value());
  EXPECT_TRUE(base::Exists(a->cacheDir()));
  EXPECT_TRUE(Release(dir_).has_value());
  EXPECT_TRUE(Release(dir_).has_value());
  EXPECT_TRUE(Release(dir_ + "/never-used").has_value());
  auto b = For(dir_);
  EXPECT_NE(a, b);
  EXPECT_TRUE(b->StartVideo().has_value());
  EXPECT_TRUE(Release(dir_).has_value());
}

TEST_F(EnginesTest, PDFTextReadsPagesInOrderAndSkipsEmptyOnes) {
  std::string pdf = MakePDF("three.pdf", {"first page", "", "third page"});
  PDFTextResult r = For(dir_)->PDFText(pdf, 524288);
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.Text, "first page\nthird page\n");
}

TEST_F(EnginesTest, PDFTextStopsAfterThePageThatReachesTheLimit) {
  std::string pdf = MakePDF("limit.pdf", {"aaaa", "bbbb", "cccc"});
  PDFTextResult r = For(dir_)->PDFText(pdf, 6);
  ASSERT_TRUE(r.OK);
  EXPECT_EQ(r.Text, "aaaa\nbbbb\n");
}

TEST_F(EnginesTest, PDFTextReadsAtMostFiftyPages) {
  std::vector<std::string> pages;
  for (int i = 1; i <= 55; ++i) pages.push_back("p" + std::to_string(i));
  std::string pdf = MakePDF("long.pdf", pages);
  PDFTextResult r = For(dir_)->PDFText(pdf, 1 << 20);
  ASSERT_TRUE(r.OK);
  EXPECT_NE(r.Text.find("p50\n"), std::string::npos);
  EXPECT_EQ(r.Text.find("p51"), std::string::npos);
}

TEST_F(EnginesTest, PDFTextRefusesWhatIsNotAReadablePDF) {
  Write("empty.pdf", "");
  Write("junk.pdf", "this is not a PDF at all");
  ASSERT_TRUE(base::MkdirAll(Path("folder.pdf")).has_value());
  auto e = For(dir_);
  for (const char* name : {"empty.pdf", "junk.pdf", "folder.pdf", "missing.pdf"}) {
    PDFTextResult r = e->PDFText(Path(name), 100);
    EXPECT_FALSE(r.OK) << name;
    EXPECT_EQ(r.Text, "") << name;
  }
}


}  // namespace
}  // namespace zar::media
