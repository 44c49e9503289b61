#include "base/unicode.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace zar::base {
namespace {

struct Props {
  char32_t cp;
  bool letter, number, digit, space, upper, lower, punct;
};

TEST(Unicode, PropertiesMatchGo) {
  const Props cases[] = {
      // cp        L      N      Nd     space  Lu     Ll     P
      {'A',        true,  false, false, false, true,  false, false},
      {'z',        true,  false, false, false, false, true,  false},
      {'5',        false, true,  true,  false, false, false, false},
      {0x00B2,     false, true,  false, false, false, false, false},  // ² is No
      {0x216B,     false, true,  false, false, false, false, false},  // Roman numeral twelve is Nl, not Lu
      {0x0663,     false, true,  true,  false, false, false, false},  // Arabic-Indic three
      {0x01C5,     true,  false, false, false, false, false, false},  // ǅ is Lt
      {0x00AA,     true,  false, false, false, false, false, false},  // ª is Lo
      {0x00B5,     true,  false, false, false, false, true,  false},  // µ is Ll
      {'_',        false, false, false, false, false, false, true},
      {'$',        false, false, false, false, false, false, false},  // Sc
      {0x00BF,     false, false, false, false, false, false, true},   // ¿
      {0x3002,     false, false, false, false, false, false, true},   // ideographic full stop
      {' ',        false, false, false, true,  false, false, false},
      {'\v',       false, false, false, true,  false, false, false},
      {0x0085,     false, false, false, true,  false, false, false},
      {0x00A0,     false, false, false, true,  false, false, false},
      {0x1680,     false, false, false, true,  false, false, false},
      {0x200A,     false, false, false, true,  false, false, false},
      {0x2028,     false, false, false, true,  false, false, false},
      {0x2029,     false, false, false, true,  false, false, false},
      {0x3000,     false, false, false, true,  false, false, false},
      {0x200B,     false, false, false, false, false, false, false},  // zero width space is Cf
      {0x180E,     false, false, false, false, false, false, false},  // no longer White_Space
      {0x110000,   false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.cp));
    EXPECT_EQ(IsLetter(c.cp), c.letter);
    EXPECT_EQ(IsNumber(c.cp), c.number);
    EXPECT_EQ(IsDigit(c.cp), c.digit);
    EXPECT_EQ(IsSpace(c.cp), c.space);
    EXPECT_EQ(IsUpper(c.cp), c.upper);
    EXPECT_EQ(IsLower(c.cp), c.lower);
    EXPECT_EQ(IsPunct(c.cp), c.punct);
  }
  EXPECT_TRUE(IsTitle(0x01C5));
  EXPECT_TRUE(IsMark(0x0301));
  EXPECT_FALSE(IsMark('a'));
}

TEST(Unicode, SimpleCaseMapping) {
  struct Case {
    char32_t in, lower, upper;
  };
  const Case cases[] = {
      {'A', 'a', 'A'},
      {'1', '1', '1'},
      {0x0130, 'i', 0x0130},     // İ lower-cases to plain i under the simple mapping
      {0x0131, 0x0131, 'I'},     // ı
      {0x00DF, 0x00DF, 0x00DF},  // ß has no simple upper case
      {0x1E9E, 0x00DF, 0x1E9E},  // ẞ
      {0x017F, 0x017F, 'S'},     // ſ
      {0x212A, 'k', 0x212A},     // Kelvin sign
      {0x01C5, 0x01C6, 0x01C4},  // ǅ
      {0x03C2, 0x03C2, 0x03A3},  // final sigma
      {0x00FF, 0x00FF, 0x0178},  // ÿ
      {0x10400, 0x10428, 0x10400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.in));
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(ToUpper(c.in), c.upper);
  }
}

TEST(Unicode, CaseStrings) {
  EXPECT_EQ(ToLowerString("HELLO, World"), "hello, world");
  EXPECT_EQ(ToLowerString("ÀÉÎ ΣΑΣ"), "àéî σασ");  // simple mapping: no final-sigma rule
  EXPECT_EQ(ToLowerString("İSTANBUL"), "istanbul");
  EXPECT_EQ(ToLowerString("A\xff" "B"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ToUpperString("straße"), "STRAßE");
  EXPECT_EQ(ToUpperString("ǆ\xc3"), "Ǆ\xEF\xBF\xBD");
  EXPECT_EQ(ToLowerString(""), "");
}

TEST(Unicode, EqualFoldUsesSimpleFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"k", "\u212A", true},      // Kelvin sign
      {"S", "\u017F", true},      // long s
      {"ß", "ss", false},         // full folding would say equal
      {"ß", "ẞ", true},
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"Ǆ", "ǅ", true},
      {"µ", "Μ", true},           // micro sign folds to Greek mu
      {"İ", "i", false},          // only the Turkic folding joins these
      {"ı", "I", false},
      {"Crème", "CRÈME", true},
      {"e\u0301", "é", false},    // folding does not normalize
      {"\xff", "\uFFFD", true},   // invalid bytes read as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(Unicode, Normalization) {
  EXPECT_EQ(Nfd("é"), "e\u0301");
  EXPECT_EQ(Nfd("Å"), "A\u030A");
  EXPECT_EQ(Nfd("한"), "\u1112\u1161\u11AB");
  EXPECT_EQ(Nfd("a\xff"), "a\uFFFD");
  EXPECT_EQ(Nfd(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(Nfd(""), "");
  EXPECT_EQ(Nfc("e\u0301"), "é");
  EXPECT_EQ(Nfc(Nfd("Ångström")), "Ångström");
}

TEST(Unicode, TrimUnicodeSpaceAndRuneCount) {
  struct Case {
    std::string in, want;
  };
  const Case trims[] = {
      {"  a b\t\n", "a b"},
      {"\u00A0\u3000x\u2028\u0085", "x"},
      {" \u00A0 ", ""},
      {"", ""},
      {"\xff a \xff", "\xff a \xff"},           // an invalid byte is never white space
      {"a\u00A0\x80", "a\u00A0\x80"},           // nor is a stray continuation byte after a space
      {"a\xe2\x80 ", "a\xe2\x80"},              // a cut code point stays
      {"\u200Bzero\u200B", "\u200Bzero\u200B"},  // U+200B is a format character, not a space
  };
  for (const auto& c : trims) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;

  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("Ελένη…"), 6u);
  EXPECT_EQ(RuneCount("a\xff\xe2\x80"), 4u);  // each invalid byte counts as one
}

TEST(Unicode, StripMarks) {
  EXPECT_EQ(StripMarks("Crème brûlée"), "Creme brulee");
  EXPECT_EQ(StripMarks("Ångström naïve"), "Angstrom naive");
  EXPECT_EQ(StripMarks("øł"), "øł");          // letters without a decomposition stay
  EXPECT_EQ(StripMarks("कि"), "कि");          // spacing marks (Mc) stay
  EXPECT_EQ(StripMarks("plain"), "plain");
}

}  // namespace
}  // namespace zar::base
