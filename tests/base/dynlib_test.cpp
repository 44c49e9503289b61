#include "base/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zar::base {
namespace {

TEST(DynLibTest, BindsFunctionsAndNamesWhatIsMissing) {
  auto libc = DynLib::Open("libc.so.6");
  ASSERT_TRUE(libc.has_value()) << libc.error().Message();
  decltype(&std::strlen) len = nullptr;
  ASSERT_TRUE(libc->Bind(len, "strlen"));
  EXPECT_EQ(len("four"), 4u);

  decltype(&std::strlen) none = nullptr;
  Status missing = libc->Bind(none, "zar_no_such_function");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "libc.so.6 unavailable: no function zar_no_such_function");
  EXPECT_EQ(none, nullptr);

  auto absent = DynLib::Open("libzar-absent.so.0");
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().Message().starts_with("libzar-absent.so.0 unavailable: ")) << absent.error().Message();
}

}  // namespace
}  // namespace zar::base
