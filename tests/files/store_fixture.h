// A fresh index store per test in a private folder, with record builders and a raw
// query helper for looking at tables the store's API does not expose.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "files/index/store.h"
#include "files/index/store_internal.h"
#include "tempdir.h"

namespace zar::files::testing {

class StoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    Reopen();
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    store_.reset();
    TempDirTest::TearDown();
  }
  void Reopen() {
    if (store_) (void)store_->Close();
    store_.reset();
    if (db_.empty()) db_ = Path("db/files.sqlite");
    auto s = Store::Open(db_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = *s;
  }

  static Record Rec(std::string path, int64_t size = 10, std::string volume = "home") {
    Record r;
    r.Volume = std::move(volume);
    r.Path = std::move(path);
    auto slash = r.Path.rfind('/');
    r.Name = slash == std::string::npos ? r.Path : r.Path.substr(slash + 1);
    auto dot = r.Name.rfind('.');
    if (dot != std::string::npos) r.Extension = r.Name.substr(dot);
    r.Size = size;
    r.Modified = base::Time::FromUnix(1700000000, 250000000);
    r.Permissions = "0644";
    r.Kind = "text";
    r.Mime = "text/plain";
    return r;
  }

  // The first column of the first row of sql, as an integer.
  int64_t Int(const std::string& sql) {
    auto c = store_->readConn();
    EXPECT_TRUE(c.has_value());
    auto n = countOf(**c, sql);
    EXPECT_TRUE(n.has_value()) << n.error().Message() << " in " << sql;
    return n.value_or(-1);
  }
  // The first column of every row of sql, as text.
  std::vector<std::string> Texts(const std::string& sql) {
    std::vector<std::string> out;
    auto c = store_->readConn();
    EXPECT_TRUE(c.has_value());
    auto st = (*c)->Prepare(sql);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    if (!st) return out;
    while (true) {
      auto row = st->Step();
      EXPECT_TRUE(row.has_value());
      if (!row || !*row) break;
      out.push_back(st->IsNull(0) ? "NULL" : st->Text(0));
    }
    return out;
  }
  int64_t RowID(const std::string& path) {
    return Int("SELECT rowid FROM files WHERE path = '" + path + "'");
  }

  std::string db_;  // the index file Reopen opens
  std::shared_ptr<Store> store_;
};

#define ZAR_ASSERT_OK(expr)                                          \
  do {                                                               \
    auto zar_ok_ = (expr);                                           \
    ASSERT_TRUE(zar_ok_.has_value()) << zar_ok_.error().Message();   \
  } while (0)

}  // namespace zar::files::testing
