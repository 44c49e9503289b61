#include "vectors/markers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "vectors/store.h"

namespace zar::vectors {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(VectorMarkers, BuildingNamesOneIndexAndIsClearedOnlyByIt) {
  TempDir dir;
  const auto marker = Dir(dir.Path()) + "/building";
  EXPECT_TRUE(ClearBuilding(dir.Path(), "a")) << "no marker is no error";
  ASSERT_TRUE(SetBuilding(dir.Path(), "b"));
  ASSERT_TRUE(SetBuilding(dir.Path(), "a"));
  EXPECT_EQ(ReadFile(marker), "a\n");
  EXPECT_EQ(BuildingID(dir.Path()), "a");

  ASSERT_TRUE(ClearBuilding(dir.Path(), "b"));
  EXPECT_EQ(BuildingID(dir.Path()), "a") << "a marker naming another index stays";
  ASSERT_TRUE(ClearBuilding(dir.Path(), ""));
  EXPECT_FALSE(base::Exists(marker));
  EXPECT_EQ(BuildingID(dir.Path()), "");

  auto bad = SetBuilding(dir.Path(), "bad id");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrInvalidID));
  EXPECT_FALSE(base::Exists(marker));
}

TEST(VectorMarkers, BuildingIDIgnoresWhatIsNoIdentifier) {
  TempDir dir;
  struct Case {
    const char* content;
    std::string want;
  } cases[] = {{"bad id\n", ""}, {"", ""}, {"\n", ""}, {" docs-2 \n", "docs-2"}, {"a\nb\n", ""}};
  for (const auto& c : cases) {
    dir.Write(".zevarizov/vectors/building", c.content);
    EXPECT_EQ(BuildingID(dir.Path()), c.want) << c.content;
  }
}

TEST(VectorMarkers, TouchPendingIsCreatedOnceByRacingCallers) {
  TempDir dir;
  auto none = TouchPending(dir.Path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);

  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<Status> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      results[i] = SetTouchPending(dir.Path());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().Message();
  const auto marker = Dir(dir.Path()) + "/touch-pending";
  EXPECT_EQ(ReadFile(marker), "pending\n");
  EXPECT_TRUE(TouchPending(dir.Path()).value());

  // An existing marker is left as it is.
  dir.Write(".zevarizov/vectors/touch-pending", "kept");
  ASSERT_TRUE(SetTouchPending(dir.Path()));
  EXPECT_EQ(ReadFile(marker), "kept");

  ASSERT_TRUE(ClearTouchPending(dir.Path()));
  ASSERT_TRUE(ClearTouchPending(dir.Path()));
  EXPECT_FALSE(TouchPending(dir.Path()).value());
}

}  // namespace
}  // namespace zar::vectors
