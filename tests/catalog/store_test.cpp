#include "catalog/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/sqlite.h"
#include "catalog_fixture.h"
#include "../support/tempdir.h"

namespace zar::catalog::test {
namespace {

namespace sql = base::sqlite;

TEST(CatalogPath, IdRule) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"a..b", false}, {"A1", false}, {"-a", false}, {".a", false}, {"", false}, {"a/b", false},
      {"a.b-c1", true}, {"9", true},  {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
  };
  for (const auto& c : cases) {
    auto p = Path("/root", c.id);
    EXPECT_EQ(p.has_value(), c.ok) << c.id;
    if (!c.ok && !p) {
      EXPECT_EQ(p.error().Message(), "invalid catalog id \"" + c.id + "\"");
    }
  }
  EXPECT_EQ(*Path("/root", "a1"), "/root/.zevarizov/catalogs/a1/index.sqlite");
}

TEST(CatalogOpen, EscapesTheFileUriAndAppliesSettings) {
  testing::TempDir dir;
  std::string root = dir.Path("a%b?c#d");
  auto s = Store::Open(root, "cat");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_TRUE(std::filesystem::exists(root + "/.zevarizov/catalogs/cat/index.sqlite"));
  auto w = (*s)->db().Write();
  ASSERT_TRUE(w.has_value());
  auto pragma = [&](const std::string& q) {
    auto st = (*w)->Prepare(q);
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(*st->Step());
    return st->Text(0);
  };
  EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma("PRAGMA synchronous"), "1");
  EXPECT_EQ(pragma("PRAGMA busy_timeout"), "30000");
  EXPECT_EQ(pragma("SELECT value FROM catalog_meta WHERE key = 'schema_version'"), "3");
}

// An old store built by hand: the tables a version-1 or -2 store had, one source whose
// active attempt has one item "tax" with two passages of body bytes each.
void WriteOldStore(const std::string& path, const std::string& version, size_t body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto c = sql::Conn::Open(path);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  std::string queue = version == "1" ? "CREATE TABLE queue (run_id TEXT NOT NULL, volume TEXT NOT NULL, path TEXT "
                                       "NOT NULL, source_hash TEXT NOT NULL, state TEXT NOT NULL, attempts INTEGER "
                                       "NOT NULL DEFAULT 0, item_count INTEGER NOT NULL DEFAULT 0, error TEXT NOT "
                                       "NULL DEFAULT '', PRIMARY KEY (run_id, volume, path));"
                                       "INSERT INTO queue(run_id, volume, path, source_hash, state) VALUES "
                                       "('r', 'home', '@home/a.txt', 'h', 'done');"
                                     : "";
  auto st = c->Exec(
      "CREATE TABLE catalog_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO catalog_meta VALUES ('schema_version', '" + version + "');" + queue +
      "CREATE TABLE source (volume TEXT NOT NULL, path TEXT NOT NULL, source_hash TEXT NOT NULL, source_size "
      "INTEGER NOT NULL, source_modified TEXT NOT NULL, provider_id TEXT NOT NULL, provider_digest TEXT NOT NULL, "
      "processor_version TEXT NOT NULL, active_attempt TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT "
      "'pending', warning_summary TEXT NOT NULL DEFAULT '', indexed_at TEXT NOT NULL DEFAULT '', PRIMARY KEY "
      "(volume, path));"
      "CREATE TABLE item (rowid INTEGER PRIMARY KEY, attempt_id TEXT NOT NULL, locator TEXT NOT NULL, "
      "parent_locator TEXT NOT NULL DEFAULT '', ordinal INTEGER NOT NULL, title TEXT NOT NULL, kind TEXT NOT NULL, "
      "source_title TEXT NOT NULL DEFAULT '', metadata_json TEXT NOT NULL DEFAULT '{}', UNIQUE(attempt_id, "
      "locator));"
      "CREATE TABLE passage (attempt_id TEXT NOT NULL, locator TEXT NOT NULL, passage_id TEXT NOT NULL, text TEXT "
      "NOT NULL, encoding TEXT NOT NULL DEFAULT '', provenance_json TEXT NOT NULL DEFAULT '{}', PRIMARY KEY "
      "(attempt_id, locator, passage_id));"
      "INSERT INTO source(volume, path, source_hash, source_size, source_modified, provider_id, provider_digest, "
      "processor_version, active_attempt, status) VALUES ('home', '@home/a.txt', 'h', 1, '', 'p', 'd', '1', 'att', "
      "'indexed');"
      "INSERT INTO item(attempt_id, locator, ordinal, title, kind) VALUES ('att', 'i1', 0, 'Tax return', 'doc');"
      "INSERT INTO item(attempt_id, locator, ordinal, title, kind) VALUES ('old', 'i1', 0, 'Gone', 'doc');"
      "INSERT INTO passage(attempt_id, locator, passage_id, text) VALUES ('att', 'i1', 'p1', 'alpha' || "
      "substr(hex(zeroblob(" + std::to_string(body) + ")), 1, " + std::to_string(body) + "));"
      "INSERT INTO passage(attempt_id, locator, passage_id, text) VALUES ('att', 'i1', 'p2', 'omega' || "
      "substr(hex(zeroblob(" + std::to_string(body) + ")), 1, " + std::to_string(body) + "));");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(c->Close().has_value());
}

std::string Query(const std::string& path, const std::string& q) {
  auto c = sql::Conn::Open(path);
  EXPECT_TRUE(c.has_value());
  auto st = c->Prepare(q);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  auto row = st->Step();
  return row && *row ? st->Text(0) : "<none>";
}

TEST(CatalogOpen, MigratesAVersionOneStore) {
  testing::TempDir dir;
  std::string path = *Path(dir.Path(), "old");
  WriteOldStore(path, "1", 10);
  auto s = Store::Open(dir.Path(), "old");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE((*s)->Close().has_value());
  EXPECT_EQ(Query(path, "SELECT value FROM catalog_meta"), "3");
  EXPECT_EQ(Query(path, "SELECT source_size || '|' || source_modified || '|' FROM queue"), "0||");
  EXPECT_EQ(Query(path, "SELECT count(*) FROM search_document"), "1");
  EXPECT_EQ(Query(path, "SELECT path || ' ' || title FROM search_document WHERE rowid IN (SELECT rowid FROM item_fts "
                        "WHERE item_fts MATCH 'tax AND alpha0000000000 AND omega0000000000')"),
            "@home/a.txt Tax return");
}

TEST(CatalogOpen, RefusesUnsupportedVersionsAndLeavesThem) {
  for (std::string v : {"4", "x"}) {
    testing::TempDir dir;
    std::string path = *Path(dir.Path(), "old");
    WriteOldStore(path, v, 1);
    auto s = Store::Open(dir.Path(), "old");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "unsupported catalog schema version " + v);
    EXPECT_EQ(Query(path, "SELECT value FROM catalog_meta"), v);
  }
}

TEST(CatalogOpen, RefusesToMigrateAnOversizedItem) {
  testing::TempDir dir;
  std::string path = *Path(dir.Path(), "old");
  WriteOldStore(path, "2", 600 * 1024);  // two passages: 1.2 MiB for the item
  for (int i = 0; i < 2; i++) {
    auto s = Store::Open(dir.Path(), "old");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(),
              "catalog schema migration found 1 items with passage text over 1 MiB; clear and rebuild this "
              "derived catalog");
  }
  EXPECT_EQ(Query(path, "SELECT value FROM catalog_meta"), "2");
  EXPECT_EQ(Query(path, "SELECT count(*) FROM search_document"), "0");
}

using CatalogRemoval = StoreTest;

TEST_F(CatalogRemoval, RemoveSourceWithdrawsEverything) {
  ASSERT_TRUE(store->RemoveSource("home", "@home/none.txt").has_value());
  EXPECT_EQ(Rows(), 0);
  Index(TestIdentity("@home/a.txt"), "tax return");
  Index(TestIdentity("@home/b.txt"), "tax form");
  int64_t kept = Rows();
  ASSERT_TRUE(store->RemoveSource("home", "@home/none.txt").has_value());
  EXPECT_EQ(Rows(), kept);
  ASSERT_TRUE(store->RemoveSource("home", "@home/a.txt").has_value());
  EXPECT_EQ(Hits("\"tax\""), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM attempt"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM item"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM passage"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM page"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM search_document WHERE path = '@home/a.txt'"), 0);
  ASSERT_TRUE(store->RemoveVolume("home").has_value());
  EXPECT_EQ(Hits("\"tax\""), 0);
  EXPECT_EQ(Rows(), 0);

  EXPECT_EQ(store->RemoveSource("", "@home/a.txt").error().Message(), "source volume is required");
  EXPECT_EQ(store->RemoveVolume("").error().Message(), "source volume is required");
  EXPECT_EQ(store->RemoveSource("home", "/etc/passwd").error().Message(), "invalid stored zar path");
}

TEST_F(CatalogRemoval, ARestoredFileIndexesAgain) {
  Index(TestIdentity(), "tax return");
  ASSERT_TRUE(store->RemoveSource("home", "@home/a.txt").has_value());
  Index(TestIdentity(), "tax return");
  EXPECT_EQ(Text("SELECT status FROM source"), "indexed");
  EXPECT_EQ(Hits("\"tax\""), 1);
}

TEST_F(CatalogRemoval, RenameVolumeMovesPathsAndDropsCheckpoints) {
  Identity id = TestIdentity("@docs/a.txt");
  id.Volume = "docs";
  Index(id, "tax");
  {
    auto w = store->db().Write();
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->Exec("INSERT INTO queue(run_id, volume, path, source_hash, state) VALUES "
                           "('r', 'docs', '@docs/a.txt', 'h', 'done'), ('r', 'docs', 'a.txt', 'h', 'done'),"
                           "('r', 'docs', '@docsx/b.txt', 'h', 'done');"
                           "INSERT INTO consumer_checkpoint VALUES ('catalog:cat:docs', 'docs', 5, ''),"
                           "('catalog:cat:home', 'home', 5, '')")
                    .has_value());
  }
  ASSERT_TRUE(store->RenameVolume("docs", "notes").has_value());
  for (std::string table : {"source", "attempt", "search_document"})
    EXPECT_EQ(Text("SELECT volume || ' ' || path FROM " + table), "notes @notes/a.txt") << table;
  EXPECT_EQ(Text("SELECT group_concat(volume || ' ' || path, ',') FROM (SELECT * FROM queue ORDER BY path)"),
            "notes @docsx/b.txt,notes @notes/a.txt,notes a.txt");
  EXPECT_EQ(Text("SELECT group_concat(volume) FROM consumer_checkpoint"), "home");
  EXPECT_EQ(Hits("\"tax\""), 1);

  for (auto [a, b] : {std::pair{"x", "x"}, {"", "x"}, {"x", ""}})
    EXPECT_EQ(store->RenameVolume(a, b).error().Message(), "invalid catalog volume rename");
}

}  // namespace
}  // namespace zar::catalog::test
