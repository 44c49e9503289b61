// A hub store in a temporary folder with a clock the test moves, and the keys and
// audit reading the store suites share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/context.h"
#include "hub/store.h"

namespace zar::hub::testing {

// 2026-03-05T12:00:00Z.
inline constexpr int64_t kStoreNow = 1772712000;

// The error of a result, its value dropped.
template <class T>
Status StatusOf(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// A public key of 64 hex digits made of one repeated digit, so its first eight
// characters are easy to read in conflict names.
inline std::string Key(char digit) { return std::string(64, digit); }

class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto store = OpenStore(tmp_.Path());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = *store;
    store_->SetClock([this] { return now_.load(); });
  }

  Store& store() { return *store_; }
  const std::string& dir() const { return tmp_.Path(); }
  void setNow(int64_t t) { now_ = t; }

  // The types of the audit log, oldest first.
  std::vector<std::string> auditTypes() {
    std::vector<std::string> out;
    auto events = store_->ListAuditEvents(1000);
    EXPECT_TRUE(events.has_value()) << events.error().Message();
    if (!events) return out;
    for (auto it = events->rbegin(); it != events->rend(); ++it) out.push_back(it->Type);
    return out;
  }
  // The newest audit event.
  AuditEvent lastAudit() {
    auto events = store_->ListAuditEvents(1);
    EXPECT_TRUE(events.has_value() && !events->empty());
    return events && !events->empty() ? events->front() : AuditEvent{};
  }

  const base::Context ctx_ = base::Context::Background();
  zar::testing::TempDir tmp_;
  std::shared_ptr<Store> store_;
  std::atomic<int64_t> now_{kStoreNow};
};

}  // namespace zar::hub::testing
