#include "base/sqlite_store.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/tempdir.h"

namespace {

namespace sq = zar::base::sqlite;

constexpr std::string_view kColumns[] = {"a", "b", "n"};
constexpr std::string_view kPaths[] = {"a", "b"};
constexpr sq::PathTable kRows{"rows", kColumns, kPaths};

// A store of pairs of paths with a number, keyed by the pair, as the cover store is.
class PairStore : public sq::SingleConnStore {
 public:
  static std::unique_ptr<PairStore> Open(const std::string& path) {
    auto conn = openConn(path,
                         "CREATE TABLE IF NOT EXISTS rows (a TEXT NOT NULL, b TEXT NOT NULL, n INTEGER NOT NULL, "
                         "PRIMARY KEY (a, b));");
    if (!conn) return nullptr;
    return std::unique_ptr<PairStore>(new PairStore(std::move(*conn)));
  }
  void Put(const std::string& a, const std::string& b, int64_t n) {
    std::lock_guard lk(mu_);
    ASSERT_TRUE(conn_.Run("INSERT INTO rows (a, b, n) VALUES (?, ?, ?)", a, b, n));
  }
  std::map<std::pair<std::string, std::string>, int64_t> Rows() {
    std::lock_guard lk(mu_);
    std::map<std::pair<std::string, std::string>, int64_t> out;
    auto st = conn_.Prepare("SELECT a, b, n FROM rows");
    while (st && *st->Step()) out[{st->Text(0), st->Text(1)}] = st->Int64(2);
    return out;
  }
  zar::Status Shift(std::string from, std::string to, bool prefix, bool copy) {
    std::lock_guard lk(mu_);
    return shiftPathsLocked(kRows, from, prefix, copy, [&](std::string_view p) -> std::string {
      if (p == from) return to;
      if (p.starts_with(from + "/")) return to + std::string(p.substr(from.size()));
      return std::string(p);
    });
  }
  int64_t Count(std::string_view volume) {
    std::lock_guard lk(mu_);
    return countVolumePathsLocked(kRows, volume).value_or(-1);
  }

 private:
  using SingleConnStore::SingleConnStore;
};

TEST(SingleConnStore, ShiftsEveryPathColumnMergesAndKeepsTheOtherColumns) {
  zar::testing::TempDir dir;
  auto store = PairStore::Open(dir.Path() + "/db/rows.sqlite");
  ASSERT_NE(store, nullptr);
  store->Put("docs", "docs/a.jpg", 1);
  store->Put("x", "docs/sub/b.jpg", 2);
  store->Put("Docs/x", "y", 3);  // another folder on this file system: stays
  store->Put("new", "new/a.jpg", 9);  // already where docs goes: the moved row merges into it

  ASSERT_TRUE(store->Shift("docs", "new", true, /*copy=*/true));
  auto copied = store->Rows();
  EXPECT_EQ(copied.size(), 5u);  // the copy of the first row merged
  EXPECT_EQ((copied[{"x", "new/sub/b.jpg"}]), 2);
  EXPECT_EQ((copied[{"docs", "docs/a.jpg"}]), 1);

  ASSERT_TRUE(store->Shift("docs", "new", true, /*copy=*/false));
  auto moved = store->Rows();
  std::map<std::pair<std::string, std::string>, int64_t> want{
      {{"new", "new/a.jpg"}, 9}, {{"x", "new/sub/b.jpg"}, 2}, {{"Docs/x", "y"}, 3}};
  EXPECT_EQ(moved, want);

  // Without prefix only the path itself moves.
  ASSERT_TRUE(store->Shift("x", "z", false, false));
  EXPECT_TRUE(store->Rows().contains({"z", "new/sub/b.jpg"}));
}

TEST(SingleConnStore, CountsRowsOfAVolumeInEitherColumnAndClosesTwice) {
  zar::testing::TempDir dir;
  auto store = PairStore::Open(dir.Path() + "/rows.sqlite");
  ASSERT_NE(store, nullptr);
  store->Put("@home", "x", 1);
  store->Put("y", "@home/a", 1);
  store->Put("@media/a", "@media/b", 1);
  store->Put("@homework/a", "z", 1);
  EXPECT_EQ(store->Count(""), 2);
  EXPECT_EQ(store->Count("media"), 1);
  EXPECT_TRUE(store->Close());
  EXPECT_TRUE(store->Close());
}

}  // namespace
