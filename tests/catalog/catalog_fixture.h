// A store in a fresh project folder, a provider and helpers to build pages and read rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "catalog/staging.h"
#include "catalog/store.h"
#include "../support/tempdir.h"

namespace zar::catalog::test {

inline Provider TestProvider() {
  Provider p;
  p.ID = "plug/extract";
  p.OutputSchema = "zar.catalog/v1";
  p.SchemaVersion = 1;
  p.ProcessorVersion = "1";
  p.MaxSourceBytes = 1 << 20;
  p.EmitsItems = true;
  p.EmitsPassages = true;
  p.DisplayFields = std::vector<DisplayField>{{"rating", "Rating", "number"}, {"when", "When", "date"}};
  return p;
}

inline Identity TestIdentity(std::string path = "@home/a.txt", std::string hash = "h1") {
  Identity id;
  id.Volume = "home";
  id.Path = std::move(path);
  id.Hash = std::move(hash);
  id.Size = 10;
  id.Modified = "2024-05-01T10:00:00Z";
  id.ProviderID = "plug/extract";
  id.ProviderDigest = "d1";
  id.ProcessorVersion = "1";
  return id;
}

inline Item TestItem(std::string locator, std::string title = "title") {
  Item it;
  it.Locator = std::move(locator);
  it.Title = std::move(title);
  it.Kind = "section";
  return it;
}

inline Passage TestPassage(std::string locator, std::string id, std::string text) {
  Passage p;
  p.Locator = std::move(locator);
  p.PassageID = std::move(id);
  p.Text = std::move(text);
  return p;
}

// A one-page complete output: one item "i1" with one passage of text.
inline Page OnePage(std::string text) {
  Page p;
  p.Complete = true;
  p.Items = {TestItem("i1")};
  p.Passages = {TestPassage("i1", "p1", std::move(text))};
  return p;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir.Path(), "cat");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store = *s;
  }

  int64_t Count(const std::string& q) {
    auto r = store->db().Read();
    EXPECT_TRUE(r.has_value());
    auto st = (*r)->Prepare(q);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    auto row = st->Step();
    EXPECT_TRUE(row.has_value() && *row) << q;
    return st->Int64(0);
  }
  std::string Text(const std::string& q) {
    auto r = store->db().Read();
    EXPECT_TRUE(r.has_value());
    auto st = (*r)->Prepare(q);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    auto row = st->Step();
    if (!row || !*row) return "<none>";
    return st->Text(0);
  }
  // Items of the search index matching an FTS5 query.
  int64_t Hits(const std::string& match) {
    return Count("SELECT count(*) FROM item_fts WHERE item_fts MATCH '" + match + "'");
  }
  // The sum of rows over every table that staging writes.
  int64_t Rows() {
    return Count("SELECT (SELECT count(*) FROM source) + (SELECT count(*) FROM attempt) + "
                 "(SELECT count(*) FROM page) + (SELECT count(*) FROM item) + (SELECT count(*) FROM passage) + "
                 "(SELECT count(*) FROM search_document)");
  }
  // Begins and stages a one-page attempt; the attempt id.
  std::string Index(const Identity& id, const std::string& text) {
    auto a = store->BeginAttempt(id, TestProvider());
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    if (!a) return "";
    auto s = store->StagePage(a->ID, "", TestProvider(), OnePage(text));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return a->ID;
  }

  testing::TempDir dir;
  std::shared_ptr<Store> store;
};

}  // namespace zar::catalog::test
