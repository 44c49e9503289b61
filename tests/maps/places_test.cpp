#include <gtest/gtest.h>

#include <string>

#include "maps/places.h"

namespace zar::maps {
namespace {

TEST(PlaceNamesTest, FoldAndSlug) {
  struct tcase {
    const char* in;
    const char* folded;
    const char* slug;
  };
  const tcase cases[] = {
      {"Untitled-7", "untitled-7", "untitled-7"},
      {"Crème Brûlée", "creme brulee", "creme-brulee"},
      {"Straße Æbeltoft Ørsted", "strasse aebeltoft orsted", "strasse-aebeltoft-orsted"},
      {"  --Ærø, København!  ", "  --aero, kobenhavn!  ", "aero-kobenhavn"},
      {"東京 Tokyo", "東京 tokyo", "tokyo"},
      {"", "", ""},
      {"!!!", "!!!", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foldASCII(c.in), c.folded) << c.in;
    EXPECT_EQ(slugPlace(c.in), c.slug) << c.in;
  }
  // 48 characters at most, then the trailing "-" trimmed.
  EXPECT_EQ(slugPlace(std::string(47, 'a') + " b"), std::string(47, 'a'));
  EXPECT_EQ(slugPlace(std::string(60, 'z')), std::string(48, 'z'));
}

}  // namespace
}  // namespace zar::maps
