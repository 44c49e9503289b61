// The --ttl reader of `multiplayer invite create`: day counts in the forms a text scanner
// reads, and the values it refuses with the text it was given.
#include <gtest/gtest.h>

#include <string>

#include "cli/commands/multiplayer.h"

namespace zar::cli {
namespace {

TEST(MultiplayerTTL, Days) {
  struct Case {
    std::string text;
    int64_t days;  // 0: refused
    std::string error;
  };
  const std::vector<Case> cases = {
      {"7d", 7, ""},           {"7", 7, ""},         {" 7 ", 7, ""},           {"14days", 14, ""},
      {"0x10", 16, ""},        {"010", 8, ""},       {"0b11d", 3, ""},         {"1_000", 1000, ""},
      {"+2", 2, ""},           {"0", 0, "invalid --ttl value \"0\""},        {"-3", 0, "invalid --ttl value \"-3\""},
      {"xyz", 0, "invalid --ttl value \"xyz\""},      {"", 0, "invalid --ttl value"},
      {" d", 0, "invalid --ttl value"},                {"106751991167301", 0, "invalid --ttl value \"106751991167301\""},
  };
  for (const Case& c : cases) {
    auto got = parseInviteTTLDays(c.text);
    if (c.days) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.days) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
    }
  }
  // The largest count whose seconds still fit.
  EXPECT_EQ(*parseInviteTTLDays("106751991167300"), 106751991167300);
}

}  // namespace
}  // namespace zar::cli
