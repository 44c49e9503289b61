// The names the WOPI host gives files an editor saves beside the one it edits.
#include <gtest/gtest.h>

#include "app/wopi/wopi_files.h"

namespace zar::app {
namespace {

TEST(WopiNames, UTF7TargetNames) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  const Case cases[] = {
      {"Report.pdf", "Report.pdf"},
      {"Caf+AOk-.pdf", "Caf\xc3\xa9.pdf"},            // one shifted run per accented letter
      {"+AOk-t+AOk-", "\xc3\xa9t\xc3\xa9"},
      {"a+-b", "a+b"},                                 // "+-" is a plus sign
      {"+2D3eAA-.txt", "\xf0\x9f\x98\x80.txt"},        // a surrogate pair in one run
      {"Caf+AOk.pdf", nullptr},                        // the run is never closed
      {"+AOk=-", nullptr},                             // padding inside a run
      {"+AO k-", nullptr},
      {"+AO-", nullptr},                               // an odd number of bytes
      {"+2D0-", nullptr},                              // a high surrogate alone
      {"+3gA-", nullptr},                              // a low surrogate alone
      {"+2D0-+3gA-", nullptr},                         // a pair split over two runs
      {"+AAA-", nullptr},                              // NUL
      {"tab\there", nullptr},                          // direct bytes are printable ASCII only
      {"caf\xc3\xa9", nullptr},
  };
  for (const Case& c : cases) {
    auto got = decodeWOPIUTF7(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in << " gave " << *got;
    }
  }
}

TEST(WopiNames, SuggestedCandidates) {
  struct Case {
    const char* name;
    const char* base;
    int index;
    const char* want;
  };
  const Case cases[] = {
      {".pdf", "Report.docx", 0, "Report.pdf"},
      {".pdf", "Report.docx", 2, "Report (2).pdf"},
      {"Draft", "Report.docx", 0, "Draft.docx"},
      {"Draft", "Report.docx", 1, "Draft (1).docx"},
      {"x.tar.gz", "Report.docx", 3, "x.tar (3).gz"},
      {".pdf", ".profile", 0, "Copy.pdf"},       // nothing left of either stem
      {".pdf", ".profile", 1, " (1).pdf"},
      {"notes", "README", 0, "notes"},            // neither has an extension
  };
  for (const Case& c : cases) {
    EXPECT_EQ(suggestedCandidate(c.name, c.base, c.index), c.want) << c.name << " " << c.base << " " << c.index;
  }
}

}  // namespace
}  // namespace zar::app
