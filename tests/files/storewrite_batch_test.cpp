// Batch writes: full-text rows written many per statement across the statement size
// steps, and a path repeated inside one batch ending as its last record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.h"

namespace zar::files::testing {
namespace {

using BatchWriteTest = StoreTest;

std::string bodyOf(int i, int round) { return "word" + std::to_string(i) + " round" + std::to_string(round); }

// 150 rows take statements of 64, 64, 16, 4 and 2 rows; every third row has no body,
// and the second round swaps which rows have one.
TEST_F(BatchWriteTest, FullTextRowsAcrossStatementSizes) {
  constexpr int kRows = 150;
  for (int round = 0; round < 2; ++round) {
    std::vector<Record> batch;
    for (int i = 0; i < kRows; ++i) {
      Record r = Rec("@home/d/f" + std::to_string(i) + ".txt");
      r.IndexTextOK = true;
      if ((i % 3 == 0) == (round == 1)) r.IndexText = bodyOf(i, round);
      batch.push_back(r);
    }
    ZAR_ASSERT_OK(store_->UpsertBatch(batch));
    int with_body = 0;
    for (int i = 0; i < kRows; ++i) {
      auto body = store_->FTSBodyVolume("home", batch[i].Path);
      ASSERT_TRUE(body.has_value());
      if (batch[i].IndexText.empty()) {
        EXPECT_EQ(*body, std::nullopt) << i;
      } else {
        EXPECT_EQ(*body, std::optional<std::string>(bodyOf(i, round))) << i;
        with_body++;
      }
    }
    EXPECT_EQ(Int("SELECT COUNT(*) FROM files_fts"), with_body);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts"), kRows);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'round" + std::to_string(round) + "'"),
              with_body);
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts WHERE files_path_fts MATCH '\"f149.txt\"'"), 1);
}

TEST_F(BatchWriteTest, RepeatedPathInOneBatchEndsAsItsLastRecord) {
  Record first = Rec("@home/a.canvas");
  first.IndexTextOK = true;
  first.IndexText = "first";
  first.CanvasRefs = {{"n1", "@home/x.txt"}};
  first.StructuredRefsOK = true;
  Record plain = Rec("@home/b.txt");
  Record last = Rec("@home/a.canvas");
  last.IndexTextOK = true;

  // The last record has no body and no references: nothing of the first stays.
  ZAR_ASSERT_OK(store_->UpsertBatch({first, plain, last}));
  EXPECT_EQ(store_->FTSBodyVolume("home", "@home/a.canvas").value(), std::nullopt);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM canvas_refs"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM structured_refs_done"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_path_fts"), 2);

  // Both carry the same reference key; the last one's rows win without a conflict.
  last.IndexText = "second";
  last.CanvasRefs = {{"n1", "@home/y.txt"}};
  ZAR_ASSERT_OK(store_->UpsertBatch({first, last}));
  EXPECT_EQ(store_->FTSBodyVolume("home", "@home/a.canvas").value(), std::optional<std::string>("second"));
  EXPECT_EQ(Texts("SELECT target FROM canvas_refs"), std::vector<std::string>{"@home/y.txt"});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM structured_refs_done"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'first'"), 0);
}

}  // namespace
}  // namespace zar::files::testing
