// Content hashing, index text, line counts and the text analysis.
#include "files/index/textindex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/oserror.h"
#include "files/index/errors.h"
#include "tempdir.h"

namespace zar::files {
namespace {

class TextIndexTest : public testing::TempDirTest {
 protected:
  // What the sha256sum command says of the file rel.
  std::string Sha256Sum(const std::string& rel) {
    std::string cmd = "sha256sum " + Path(rel);
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[65] = {0};
    size_t n = p ? std::fread(buf, 1, 64, p) : 0;
    if (p) ::pclose(p);
    return std::string(buf, n);
  }
};

TEST_F(TextIndexTest, HashMatchesSha256sumAndTextIsTheClippedFirstMiB) {
  // 3 MiB of two-byte characters shifted by one byte, so the 1 MiB cut lands inside one.
  std::string big = "a";
  while (big.size() < 3 * 1048576) big += "\xC3\xA9";
  Write("big.txt", big);
  Result<HashedText> h = hashAndIndexText(Path("big.txt"), true, kIndexTextLimit);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->Hash, Sha256Sum("big.txt"));
  EXPECT_EQ(h->Hash, HashBytes(big));
  ASSERT_TRUE(h->Text.has_value());
  EXPECT_EQ(h->Text->size(), static_cast<size_t>(kIndexTextLimit));
  std::string clipped = clipUTF8(*h->Text);
  EXPECT_EQ(clipped.size(), static_cast<size_t>(kIndexTextLimit) - 1);
  EXPECT_EQ(clipped, big.substr(0, clipped.size()));

  Result<HashedText> no_text = hashAndIndexText(Path("big.txt"), false, kIndexTextLimit);
  ASSERT_TRUE(no_text.has_value());
  EXPECT_EQ(no_text->Hash, h->Hash);
  EXPECT_FALSE(no_text->Text.has_value());

  Result<HashedText> missing = hashAndIndexText(Path("missing"), true, 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

TEST(TextIndexUnitTest, HashBytesOfKnownInputs) {
  EXPECT_EQ(HashBytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TextIndexUnitTest, ClipUTF8) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"plain", "plain"},
                                         {"ab\xE2\x82", "ab"},           // euro sign cut after two bytes
                                         {"ab\xF0\x9F\x98", "ab"},       // emoji cut after three
                                         {"\xFF" "abcde", "\xFF" "abcde"},  // fault further in: kept whole
                                         {"\xE2\x82\xAC", "\xE2\x82\xAC"}}) {
    EXPECT_EQ(clipUTF8(c.in), c.want) << c.in;
  }
}

TEST(TextIndexUnitTest, PackageTextSources) {
  for (const char* rel : {"a/report.DOCX", "x.rtf", "mail.eml", "box.mbox", "s.xlsx", "win\\deck.pptx"}) {
    EXPECT_TRUE(isPackageTextSource(rel)) << rel;
  }
  for (const char* rel : {"notes.txt", "docx", "a.docx/b.md", ""}) EXPECT_FALSE(isPackageTextSource(rel)) << rel;
}

TEST_F(TextIndexTest, CountLines) {
  struct Case {
    std::string data;
    uint64_t lines;
  };
  std::vector<Case> cases = {{"", 0}, {"x", 1}, {"x\n", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n\n", 3}};
  std::string long_text;
  for (int i = 0; i < 10000; ++i) long_text += "line of text\n";
  cases.push_back({long_text, 10000});  // more than one 32 KiB read
  for (size_t i = 0; i < cases.size(); ++i) {
    Write("f" + std::to_string(i), cases[i].data);
    Result<uint64_t> n = countLines(Path("f" + std::to_string(i)));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, cases[i].lines) << i;
    EXPECT_EQ(countLinesIn(cases[i].data), cases[i].lines) << i;
  }
  EXPECT_FALSE(countLines(Path("missing")).has_value());
}

TEST_F(TextIndexTest, AnalyzeText) {
  struct Case {
    std::string data;
    TextAnalysis want;
  };
  std::string split_char(32767, 'a');
  split_char += " \xE2\x80\x83word";  // an em space (White_Space) across the 32 KiB boundary
  std::vector<Case> cases = {
      {"two words\none", {2, 3, 13, "UTF-8"}},
      {"", {0, 0, 0, "UTF-8"}},
      {"\xEF\xBB\xBFhello world\n", {1, 2, 15, "UTF-8 with BOM"}},
      {"caf\xC3\xA9 \xFF" "bad text", {1, 3, 15, "not valid UTF-8"}},
      {"\xFF\xFEh", {1, 1, 3, "UTF-16 LE"}},
      {"\xFE\xFFh", {1, 1, 3, "UTF-16 BE"}},
      {"a\xC2\xA0" "b", {1, 2, 4, "UTF-8"}},  // no-break space separates words
      {split_char, {1, 2, static_cast<int64_t>(split_char.size()), "UTF-8"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string rel = "t" + std::to_string(i) + ".txt";
    Write(rel, cases[i].data);
    Result<TextAnalysis> a = AnalyzeText(dir_, rel);
    ASSERT_TRUE(a.has_value()) << i << ": " << a.error().Message();
    EXPECT_EQ(*a, cases[i].want) << i << ": " << a->Lines << " " << a->Words << " " << a->Bytes << " " << a->Encoding;
  }
  EXPECT_EQ(json::Encode(cases[0].want).value_or(""), R"({"lines":2,"words":3,"bytes":13,"encoding":"UTF-8"})");
}

TEST_F(TextIndexTest, AnalyzeTextRefusals) {
  Write("utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
  Mkdir("folder");
  Symlink("/etc/passwd", "outside.txt");
  struct Case {
    const char* rel;
    const Sentinel* want;
  };
  for (Case c : {Case{"../x.txt", &ErrPathEscapes}, Case{"a/../../x.txt", &ErrPathEscapes}, Case{"", &ErrPathEscapes},
                 Case{"outside.txt", &ErrPathEscapes},
                 Case{"utf16.txt", &ErrNotText}, Case{"missing.txt", &ErrNotFound},
                 Case{"folder", &ErrIsDirectory}}) {
    Result<TextAnalysis> r = AnalyzeText(dir_, c.rel);
    ASSERT_FALSE(r.has_value()) << c.rel;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.rel << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace zar::files
