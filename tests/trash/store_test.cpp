// The trash store: rows and their defaults, the orders of the lists, the stored time
// text, the volume-prefix rewrite and the payload paths.
#include "trash/store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/json_record.h"
#include "base/pathutil.h"
#include "base/sqlite.h"

namespace zar::trash {
namespace {

class TrashStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = Store::Open(StorePath(root_));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    store_ = *st;
  }
  void TearDown() override {
    if (store_) {
      EXPECT_TRUE(store_->Close().has_value());
    }
  }
  Item Add(std::string id, std::string original, base::Time at, std::string reason = "removed") {
    Item it{std::move(id), std::move(original), "n", "file", 1, at, std::move(reason)};
    auto st = store_->Insert(it);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return it;
  }
  std::vector<std::string> Originals() {
    auto all = store_->All();
    EXPECT_TRUE(all.has_value());
    std::vector<std::string> out;
    for (const auto& it : all.value_or(std::vector<Item>{})) out.push_back(it.Original);
    return out;
  }
  // The raw column text, as another reader of the file sees it.
  std::string StoredTime(const std::string& id) {
    auto conn = base::sqlite::Conn::Open(StorePath(root_));
    EXPECT_TRUE(conn.has_value());
    auto st = conn->Prepare("SELECT trashed_at FROM items WHERE id = ?");
    EXPECT_TRUE(st.has_value() && st->BindAll(id).has_value());
    auto row = st->Step();
    EXPECT_TRUE(row.has_value() && *row);
    return st->Text(0);
  }

  zar::testing::TempDir tmp_{"zar-trash-"};
  std::string root_ = tmp_.Path("proj");  // no .zevarizov yet: Open makes db/
  std::shared_ptr<Store> store_;
};

TEST_F(TrashStoreTest, OpenCreatesTheDbFolderAndPathsLieUnderTheProjectFolder) {
  EXPECT_TRUE(base::Stat(base::Join(root_, ".zevarizov", "db", "trash.sqlite")).has_value());
  EXPECT_EQ(DirPath(root_), base::Join(root_, ".zevarizov", "trash"));
  EXPECT_EQ(PayloadPath(root_, "00ff00ff00ff00ff"), base::Join(root_, ".zevarizov", "trash", "00ff00ff00ff00ff"));
  auto id = NewID();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The read-only open lists what the file holds, creates nothing (a missing file reads
// as an empty store) and refuses writes.
TEST_F(TrashStoreTest, ReadOnlyOpenReadsWithoutCreatingOrWriting) {
  Add("00000000000000a1", "@home/a.txt", base::Time::Date(2025, 1, 2));
  auto ro = Store::OpenReadOnly(StorePath(root_));
  ASSERT_TRUE(ro.has_value()) << ro.error().Message();
  auto all = (*ro)->All();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Original, "@home/a.txt");
  EXPECT_FALSE((*ro)->Insert(Item{"00000000000000a2", "@home/b.txt", "b.txt", "file", 1, base::Time::Now(), ""})
                   .has_value());
  EXPECT_TRUE((*ro)->Close().has_value());

  const std::string elsewhere = tmp_.Path("other");
  auto none = Store::OpenReadOnly(StorePath(elsewhere));
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  auto empty = (*none)->All();
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE((*none)->Insert(Item{"00000000000000a3", "@home/c.txt", "c.txt", "file", 1, base::Time::Now(), ""})
                   .has_value());
  EXPECT_FALSE(base::Exists(elsewhere));
}

TEST_F(TrashStoreTest, RowsRoundTripWithTheDefaultReasonAndTheTrimmedTimeText) {
  base::Time at = base::Time::FromUnix(1765000000, 500000000);
  Add("a000000000000001", "@home/a.txt", at, "");
  Add("a000000000000002", "@home/b.txt", base::Time::FromUnix(1765000000), "superseded");

  auto got = store_->Get("a000000000000001");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Reason, "removed");
  EXPECT_EQ(got->TrashedAt, at);
  EXPECT_EQ(got->Original, "@home/a.txt");
  EXPECT_EQ(StoredTime("a000000000000001"), "2025-12-06T05:46:40.5Z");
  EXPECT_EQ(StoredTime("a000000000000002"), "2025-12-06T05:46:40Z");
  EXPECT_EQ(store_->Get("a000000000000002")->Reason, "superseded");

  EXPECT_EQ(json::Encode(*got).value(),
            R"({"id":"a000000000000001","original":"@home/a.txt","name":"n","kind":"file","size":1,)"
            R"("trashedAt":"2025-12-06T05:46:40.5Z","reason":"removed"})");
  // A duplicate id is the database's constraint error.
  auto dup = store_->Insert(*got);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::sqlite::IsUniqueViolation(dup.error()));
}

TEST_F(TrashStoreTest, UnknownIdsAreNotFoundAndDeleteLeavesThePayload) {
  EXPECT_TRUE(store_->Get("ffffffffffffffff").error().Is(ErrNotFound));
  EXPECT_TRUE(store_->Delete("ffffffffffffffff").error().Is(ErrNotFound));
  EXPECT_EQ(store_->Get("ffffffffffffffff").error().Message(), "trash item not found");

  Add("b000000000000001", "@home/a.txt", base::Time::FromUnix(1));
  zar::testing::WriteFile(PayloadPath(root_, "b000000000000001"), "bytes");
  ASSERT_TRUE(store_->Delete("b000000000000001").has_value());
  EXPECT_TRUE(store_->Get("b000000000000001").error().Is(ErrNotFound));
  EXPECT_TRUE(base::Stat(PayloadPath(root_, "b000000000000001")).has_value());
}

TEST_F(TrashStoreTest, ListsOrderByTheStoredTextThenByOriginal) {
  Add("c000000000000001", "@home/old", base::Time::FromUnix(100));
  Add("c000000000000002", "@home/b", base::Time::FromUnix(200));
  Add("c000000000000003", "@home/a", base::Time::FromUnix(200));
  Add("c000000000000004", "@home/old", base::Time::FromUnix(300));
  // Half a second later as an instant, but ".5Z" sorts before "Z" as text.
  Add("c000000000000005", "@home/frac", base::Time::FromUnix(300, 500000000));

  EXPECT_EQ(Originals(), (std::vector<std::string>{"@home/old", "@home/frac", "@home/a", "@home/b", "@home/old"}));
  auto mine = store_->ByOriginal("@home/old");
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].ID, "c000000000000004");
  EXPECT_EQ((*mine)[1].ID, "c000000000000001");
  // Exact: no normalisation of the asked path.
  EXPECT_TRUE(store_->ByOriginal("old")->empty());
}

TEST_F(TrashStoreTest, RewriteOriginalPrefixMovesTheVolumeAndNothingThatOnlyStartsAlike) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"@photos", "@pics"},          {"@photos/a/b.jpg", "@pics/a/b.jpg"}, {"@photos2/x.jpg", "@photos2/x.jpg"},
      {"@photosx", "@photosx"},      {"@PHOTOS/x.jpg", "@PHOTOS/x.jpg"},   {"photos/x.jpg", "photos/x.jpg"},
      {"@a_b/x", "@a_b/x"},          {"@axb/x", "@axb/x"},                 {"@a%/x", "@a%/x"},
      {"@abc/x", "@abc/x"},          {"@photos/é/ü.jpg", "@pics/é/ü.jpg"},
  };
  int n = 0;
  for (const auto& [before, after] : cases) {
    ++n;
    Add(Sprintf("d%015d", n), before, base::Time::FromUnix(n));
  }
  auto moved = store_->RewriteOriginalPrefix("@photos", "@pics");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(*moved, 3);
  // `_` and `%` of a prefix match only themselves.
  EXPECT_EQ(store_->RewriteOriginalPrefix("@a_b", "@ab").value(), 1);
  EXPECT_EQ(store_->RewriteOriginalPrefix("@a%", "@ap").value(), 1);
  n = 0;
  for (const auto& [before, after] : cases) {
    auto got = store_->Get(Sprintf("d%015d", ++n));
    ASSERT_TRUE(got.has_value());
    std::string want = after == "@a_b/x" ? "@ab/x" : after == "@a%/x" ? "@ap/x" : after;
    EXPECT_EQ(got->Original, want) << before;
  }
}

TEST_F(TrashStoreTest, RewriteWithEqualOrEmptyPrefixesOrAClosedStoreChangesNothing) {
  Add("e000000000000001", "@photos/a", base::Time::FromUnix(1));
  EXPECT_EQ(store_->RewriteOriginalPrefix("@photos", "@photos").value(), 0);
  EXPECT_EQ(store_->RewriteOriginalPrefix("", "@pics").value(), 0);
  EXPECT_EQ(store_->RewriteOriginalPrefix("@photos", "").value(), 0);
  EXPECT_EQ(store_->Get("e000000000000001")->Original, "@photos/a");
  ASSERT_TRUE(store_->Close().has_value());
  EXPECT_EQ(store_->RewriteOriginalPrefix("@photos", "@pics").value(), 0);
  EXPECT_TRUE(store_->Close().has_value());
}

}  // namespace
}  // namespace zar::trash
