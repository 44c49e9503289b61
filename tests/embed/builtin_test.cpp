#include "embed/builtin.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zar::embed {
namespace {

TEST(EmbedBuiltInTest, ConcurrentCallersShareOneOutcome) {
  std::vector<Result<ModelPtr>> got(16, Fail("unset"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([&got, i] { got[i] = BuiltIn(); });
  for (auto& t : threads) t.join();
  for (const auto& r : got) {
    ASSERT_EQ(r.has_value(), got[0].has_value());
    if (r) {
      EXPECT_EQ(r->get(), got[0]->get());  // the same model, parsed once
    } else {
      // A kept failure: the very same error, not a second attempt's.
      EXPECT_TRUE(r.error().Is(got[0].error()));
      EXPECT_TRUE(r.error().Message().starts_with("embed: built-in model: ")) << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace zar::embed
