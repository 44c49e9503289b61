// What the lifecycle suites share: the real guest module packages carry, readers over
// bytes, and checks of a PackageIssue's code and detail.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "../support/tempdir.h"
#include "base/error.h"
#include "plugincontract/problem/problem.h"
#include "plugins/lifecycle/staging.h"

namespace zar::plugins::lifecycle_fixture {

// A guest module built from tests/plugincontract/guests.
inline std::string GuestModule(std::string_view name) {
  std::string bytes = zar::testing::ReadFile(std::string(ZAR_PLUGIN_GUEST_DIR) + "/" + std::string(name));
  EXPECT_TRUE(bytes.starts_with(std::string("\0asm", 4))) << name << " not built";
  return bytes;
}

// A reader over bytes, handing out at most chunk bytes per call.
inline StageReader BytesReader(std::string bytes, size_t chunk = 1 << 16) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto off = std::make_shared<size_t>(0);
  return [data, off, chunk](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, chunk, data->size() - *off});
    std::memcpy(buf, data->data() + *off, k);
    *off += k;
    return k;
  };
}

// A reader of size bytes of 'x' without holding them.
inline StageReader FillReader(int64_t size) {
  auto left = std::make_shared<int64_t>(size);
  return [left](char* buf, size_t n) -> Result<size_t> {
    size_t k = static_cast<size_t>(std::min<int64_t>(*left, static_cast<int64_t>(n)));
    std::memset(buf, 'x', k);
    *left -= static_cast<int64_t>(k);
    return k;
  };
}

inline TrustStoreLoader EmptyTrust() {
  return [] { return Result<TrustStoreFile>(TrustStoreFile{}); };
}

// The error is a PackageIssue with exactly this code and detail.
template <class R>
void ExpectIssue(const R& result, std::string_view code, std::string_view detail) {
  ASSERT_FALSE(result.has_value()) << "succeeded; wanted " << code << ": " << detail;
  const auto* issue = result.error().template As<plugincontract::PackageIssue>();
  ASSERT_NE(issue, nullptr) << result.error().Message();
  EXPECT_EQ(issue->Code, code);
  EXPECT_EQ(issue->Detail, detail);
}

// The error is a PackageIssue with this code (any detail).
template <class R>
void ExpectCode(const R& result, std::string_view code) {
  ASSERT_FALSE(result.has_value()) << "succeeded; wanted " << code;
  const auto* issue = result.error().template As<plugincontract::PackageIssue>();
  ASSERT_NE(issue, nullptr) << result.error().Message();
  EXPECT_EQ(issue->Code, code) << issue->Detail;
}

}  // namespace zar::plugins::lifecycle_fixture
