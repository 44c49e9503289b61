// The tests' environment helper leaves the process environment as it found it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "../support/env.h"

namespace zar::testing {
namespace {

constexpr const char* kName = "ZAR_SCOPED_ENV_PROBE";

std::optional<std::string> current() {
  const char* v = std::getenv(kName);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnv, PutsBackWhatWasThere) {
  struct Case {
    std::optional<std::string> before;
    const char* inside;  // nullptr removes the variable for the scope
  };
  for (const Case& c : {Case{std::nullopt, "inner"}, Case{"outer", "inner"}, Case{"outer", nullptr},
                        Case{"", "inner"}, Case{std::nullopt, nullptr}}) {
    if (c.before) {
      ::setenv(kName, c.before->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
    {
      ScopedEnv env(kName, c.inside);
      EXPECT_EQ(current(), c.inside ? std::optional<std::string>(c.inside) : std::nullopt);
      ScopedEnv nested(kName, std::string("nested"));
      EXPECT_EQ(current(), "nested");
    }
    EXPECT_EQ(current(), c.before) << (c.before ? *c.before : "(unset)");
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace zar::testing
