// Activity: the first-scan cohort, added and changed counts, samples and folder buckets.
#include "files/query/activity.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "files/index/store.h"
#include "store_fixture.h"

namespace zar::files {
namespace {

using base::Time;

Time At(std::string_view text) {
  auto t = base::ParseRfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

class ActivityTest : public testing::StoreTest {
 protected:
  // A row first seen and modified at the given stamps.
  static Record Row(std::string path, std::string_view first_seen, std::string_view modified, int64_t size = 10,
                    std::string volume = "home") {
    Record r = Rec(std::move(path), size, std::move(volume));
    r.FirstSeen = At(first_seen);
    r.Modified = At(modified);
    return r;
  }
  void Put(std::vector<Record> recs) { ZAR_ASSERT_OK(store_->UpsertBatch(recs)); }
  void Exec(std::string sql) {
    ZAR_ASSERT_OK(store_->write([&](Conn& c) { return c.Exec(sql); }));
  }
  Time Cohort(base::Duration gap = std::chrono::seconds(2)) {
    auto r = ActivityCohortEnd(*store_, gap);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(Time{});
  }
};

TEST_F(ActivityTest, EmptyIndex) {
  EXPECT_TRUE(Cohort().IsZero());
  auto counts = ActivityCounts(*store_, At("2024-01-01T00:00:00Z"), Time{});
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->Added, 0);
  EXPECT_EQ(counts->Changed, 0);
  auto samples = ActivitySamples(*store_, At("2024-01-01T00:00:00Z"), Time{}, 8);
  ASSERT_TRUE(samples.has_value());
  EXPECT_TRUE(samples->empty());
  auto buckets = ActivityFolderStats(*store_, At("2024-01-01T00:00:00Z"), Time{});
  ASSERT_TRUE(buckets.has_value());
  EXPECT_TRUE(buckets->empty());
}

TEST_F(ActivityTest, CohortEndsAtFirstLongerGap) {
  Put({Row("@home/a", "2024-05-01T10:00:00Z", "2024-05-01T09:00:00Z"),
       Row("@home/b", "2024-05-01T10:00:01Z", "2024-05-01T09:00:00Z"),
       Row("@home/c", "2024-05-01T10:00:02.5Z", "2024-05-01T09:00:00Z"),
       Row("@home/d", "2024-05-01T10:00:02.5Z", "2024-05-01T09:00:00Z"),
       Row("@home/e", "2024-05-01T10:05:00Z", "2024-05-01T09:00:00Z"),
       Row("@home/f", "2024-05-01T10:05:01Z", "2024-05-01T09:00:00Z")});
  EXPECT_EQ(Cohort(), At("2024-05-01T10:00:02.5Z"));
  // A step of exactly the gap stays inside the cohort.
  EXPECT_EQ(Cohort(std::chrono::milliseconds(1500)), At("2024-05-01T10:00:02.5Z"));
  EXPECT_EQ(Cohort(std::chrono::milliseconds(1499)), At("2024-05-01T10:00:01Z"));
  EXPECT_EQ(Cohort(std::chrono::minutes(5)), At("2024-05-01T10:05:01Z"));
}

TEST_F(ActivityTest, CohortReadsAtMostAThousandStamps) {
  std::vector<Record> recs;
  for (int i = 0; i < 1005; ++i) {
    Record r = Rec("@home/f" + std::to_string(i));
    r.FirstSeen = Time::FromUnix(1700000000 + i);
    recs.push_back(std::move(r));
  }
  Put(recs);
  EXPECT_EQ(Cohort(), Time::FromUnix(1700000000 + 999));
}

TEST_F(ActivityTest, CountsSamplesAndBuckets) {
  const Time start = At("2024-06-01T00:00:00Z");
  Put({
      // The first scan: imported, never "added".
      Row("@home/docs/a/x.txt", "2024-06-01T08:00:00Z", "2024-01-01T00:00:00Z", 1),
      // Imported with the first scan, modified later in the window: changed only.
      Row("@home/docs/b/y.txt", "2024-06-01T08:00:01Z", "2024-06-03T00:00:00Z", 2),
      // Added after the cohort and modified after that: both, one bucket entry.
      Row("@home/readme.md", "2024-06-02T00:00:00Z", "2024-06-04T00:00:00Z", 4),
      // Added after the cohort, modified before it was first seen: added only.
      Row("docs/z.txt", "2024-06-05T00:00:00Z", "2024-05-01T00:00:00Z", 8),
      Row("@cam/dcim/p.jpg", "2024-06-06T00:00:00Z", "2024-05-01T00:00:00Z", 16, "cam"),
      // Changed before the window: nothing.
      Row("@home/old/q.txt", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z", 32),
  });
  const Time cohort = At("2024-06-01T08:00:01Z");

  auto counts = ActivityCounts(*store_, start, cohort);
  ASSERT_TRUE(counts.has_value()) << counts.error().Message();
  EXPECT_EQ(counts->Added, 3);
  EXPECT_EQ(counts->Changed, 2);

  auto samples = ActivitySamples(*store_, start, cohort, 8);
  ASSERT_TRUE(samples.has_value()) << samples.error().Message();
  std::vector<std::string> got;
  for (const auto& e : *samples) got.push_back(e.Kind + " " + e.Path + " " + base::FormatRfc3339Nano(e.At));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "added @cam/dcim/p.jpg 2024-06-06T00:00:00Z",
                     "added @home/docs/z.txt 2024-06-05T00:00:00Z",
                     "added @home/readme.md 2024-06-02T00:00:00Z",
                     "changed @home/readme.md 2024-06-04T00:00:00Z",
                     "changed @home/docs/b/y.txt 2024-06-03T00:00:00Z",
                 }));
  EXPECT_EQ((*samples)[0].Volume, "cam");
  EXPECT_EQ((*samples)[0].Name, "p.jpg");
  EXPECT_EQ((*samples)[0].Size, 16);

  auto one = ActivitySamples(*store_, start, cohort, 1);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ((*one)[1].Path, "@home/readme.md");
  auto zero = ActivitySamples(*store_, start, cohort, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->empty());

  auto buckets = ActivityFolderStats(*store_, start, cohort);
  ASSERT_TRUE(buckets.has_value()) << buckets.error().Message();
  std::vector<std::string> b;
  for (const auto& s : *buckets) b.push_back(s.Path + " " + std::to_string(s.Files) + " " + std::to_string(s.Bytes));
  std::sort(b.begin(), b.end());
  EXPECT_EQ(b, (std::vector<std::string>{"@cam/dcim 1 16", "@home/docs 2 10", "@home/readme.md 1 4"}));
}

TEST_F(ActivityTest, UnparsableStampsFailWithTheStampQuoted) {
  Put({Row("@home/a", "2024-06-02T00:00:00Z", "2024-06-03T00:00:00Z")});
  Exec("UPDATE files SET modified = '2024-06-04Tbad' WHERE path = '@home/a'");
  auto samples = ActivitySamples(*store_, At("2024-06-01T00:00:00Z"), Time{}, 8);
  ASSERT_FALSE(samples.has_value());
  EXPECT_EQ(samples.error().Message().rfind("activity at \"2024-06-04Tbad\": ", 0), 0u) << samples.error().Message();

  Exec("UPDATE files SET first_seen = 'later' WHERE path = '@home/a'");
  auto cohort = ActivityCohortEnd(*store_, std::chrono::seconds(2));
  ASSERT_FALSE(cohort.has_value());
  EXPECT_EQ(cohort.error().Message().rfind("first_seen \"later\": ", 0), 0u) << cohort.error().Message();
}

TEST_F(ActivityTest, FailuresAreWrapped) {
  ZAR_ASSERT_OK(store_->Close());
  const Time t = At("2024-06-01T00:00:00Z");
  struct Case {
    std::string prefix;
    Error err;
  } cases[] = {
      {"activity cohort: ", ActivityCohortEnd(*store_, std::chrono::seconds(2)).error()},
      {"activity added count: ", ActivityCounts(*store_, t, t).error()},
      {"activity samples: ", ActivitySamples(*store_, t, t, 8).error()},
      {"activity folder stats: ", ActivityFolderStats(*store_, t, t).error()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message().rfind(c.prefix, 0), 0u) << c.err.Message();
    EXPECT_TRUE(c.err.Is(base::sqlite::ErrPoolClosed));
  }
  EXPECT_EQ(stampArg(At("2024-06-01T10:00:00.500+02:00")), "2024-06-01T08:00:00.5Z");
  EXPECT_EQ(ActivityWindowStart(At("2024-06-08T10:31:59.9Z")), At("2024-06-01T10:31:00Z"));
}

}  // namespace
}  // namespace zar::files
