// The sync store: its file and migration steps, the table operations, public URLs and
// the paths across volumes.
#include "remotes/store/store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/json_record.h"
#include "base/sqlite.h"

namespace zar::remotes {
namespace {

using base::sqlite::Conn;

// The version-1 schema as an older build wrote it, without IF NOT EXISTS.
constexpr std::string_view kVersion1Tables =
    "CREATE TABLE remotes (id TEXT PRIMARY KEY, name TEXT NOT NULL, provider TEXT NOT NULL, endpoint TEXT NOT NULL,"
    " region TEXT NOT NULL, bucket TEXT NOT NULL, public_base TEXT NOT NULL, path_style INTEGER NOT NULL,"
    " created_at TEXT NOT NULL);"
    "CREATE TABLE bindings (id TEXT PRIMARY KEY, remote_id TEXT NOT NULL REFERENCES remotes(id),"
    " kind TEXT NOT NULL, path TEXT NOT NULL, prefix TEXT NOT NULL, created_at TEXT NOT NULL);"
    "CREATE TABLE objects (id TEXT PRIMARY KEY, binding_id TEXT NOT NULL REFERENCES bindings(id),"
    " path TEXT NOT NULL, remote_key TEXT NOT NULL, etag TEXT NOT NULL, size INTEGER NOT NULL,"
    " last_push TEXT NOT NULL);"
    "CREATE INDEX bindings_remote ON bindings(remote_id);"
    "CREATE INDEX objects_binding ON objects(binding_id);"
    "INSERT INTO remotes VALUES ('r1', 'one', 's3', 'e', '', 'b', '', 0, '2026-01-01T00:00:00Z');"
    "INSERT INTO bindings VALUES ('b1', 'r1', 'folder', 'docs', '', '2026-01-01T00:00:00Z');"
    "INSERT INTO objects VALUES ('o1', 'b1', 'docs/a.txt', 'a.txt', 'etag-a', 1, '2026-01-01T00:00:00Z');"
    "INSERT INTO objects VALUES ('o2', 'b1', 'docs/b.txt', 'b.txt', 'etag-b', 2, '2026-01-01T00:00:00Z');";

// A database written directly, as an older build or another tool left it.
void writeFixture(const std::string& path, std::string_view sql, int version) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path)).has_value());
  auto conn = Conn::Open(path);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ASSERT_TRUE(conn->Exec(sql).has_value());
  ASSERT_TRUE(conn->SetUserVersion(version).has_value());
  ASSERT_TRUE(conn->Close().has_value());
}

int userVersion(const std::string& path) {
  auto conn = Conn::Open(path);
  return conn ? conn->UserVersion().value_or(-1) : -1;
}

bool hasColumn(const std::string& path, const std::string& table, const std::string& column) {
  auto conn = Conn::Open(path);
  auto st = conn->Prepare("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?");
  EXPECT_TRUE(st->BindAll(table, column).has_value());
  EXPECT_TRUE(st->Step().value_or(false));
  const bool has = st->Int64(0) > 0;
  st->Reset();
  return has;
}

// The sqlite3 shell's output of its arguments, each one SQL statement or dot-command.
std::string runSqlite3(const std::string& db, const std::vector<std::string>& args) {
  std::string cmd = "sqlite3 '" + db + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  return out;
}

std::string fileSha256(const std::string& path) {
  auto bytes = base::ReadFileLimited(path, 1 << 24);
  return bytes ? base::Sha256Hex(*bytes) : "";
}

std::shared_ptr<Store> mustOpen(const std::string& path) {
  auto st = Store::Open(path);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return st.value_or(nullptr);
}

TEST(SyncStoreFile, NewStoreAtVersion4InWal) {
  testing::TempDir dir;
  const std::string path = StorePath(dir.Path());
  EXPECT_EQ(path, dir.Path() + "/.zevarizov/db/sync.sqlite");
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  const std::string want =
      "4\nwal\nbindings   listeners  objects    remotes  \n";
  EXPECT_EQ(runSqlite3(path, {"PRAGMA user_version", "PRAGMA journal_mode", ".tables"}), want);
  EXPECT_EQ(runSqlite3(path, {"SELECT name FROM sqlite_master WHERE type = \"index\" AND sql IS NOT NULL ORDER BY 1"}),
            "bindings_remote\nobjects_binding\nobjects_path\n");
  ASSERT_TRUE(s->Close().has_value());

  // A second open changes nothing.
  const std::string schema = runSqlite3(path, {".schema"});
  auto again = mustOpen(path);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Close().has_value());
  EXPECT_EQ(runSqlite3(path, {".schema"}), schema);
  EXPECT_EQ(userVersion(path), 4);
}

TEST(SyncStoreFile, Version1GainsContentHashAndListeners) {
  testing::TempDir dir;
  const std::string path = StorePath(dir.Path());
  writeFixture(path, kVersion1Tables, 1);
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  auto objects = s->ListObjects("");
  ASSERT_TRUE(objects.has_value());
  ASSERT_EQ(objects->size(), 2u);
  for (const auto& o : *objects) EXPECT_EQ(o.ContentHash, o.ETag);
  EXPECT_TRUE(s->ListListeners().has_value());
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_EQ(userVersion(path), 4);
}

TEST(SyncStoreFile, NewerVersionRefusedAndFileUntouched) {
  testing::TempDir dir;
  const std::string path = StorePath(dir.Path());
  writeFixture(path, "CREATE TABLE remotes (id TEXT PRIMARY KEY);", 5);
  const std::string before = fileSha256(path);
  auto s = Store::Open(path);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "remotes: store version 5 is newer than 4");
  EXPECT_EQ(fileSha256(path), before);
}

TEST(SyncStoreFile, CrashImageWithoutVersionOpens) {
  // Version-1 tables left at user_version 0, as a crash between statements left them.
  testing::TempDir dir;
  const std::string path = StorePath(dir.Path());
  writeFixture(path, kVersion1Tables, 0);
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ListObjects("").value().size(), 2u);
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_EQ(userVersion(path), 4);
}

TEST(SyncStoreFile, FailedStepRollsBackAndNextOpenCompletes) {
  testing::TempDir dir;
  const std::string path = StorePath(dir.Path());
  writeFixture(path, kVersion1Tables, 1);
  {
    // Fails the content-hash fill of step 2, after its column was added.
    auto conn = Conn::Open(path);
    ASSERT_TRUE(conn->Exec("CREATE TRIGGER refuse BEFORE UPDATE ON objects BEGIN SELECT RAISE(ABORT, 'injected'); END;")
                    .has_value());
  }
  auto failed = Store::Open(path);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find("injected"), std::string::npos) << failed.error().Message();
  EXPECT_EQ(userVersion(path), 1);
  EXPECT_FALSE(hasColumn(path, "objects", "content_hash"));

  {
    auto conn = Conn::Open(path);
    ASSERT_TRUE(conn->Exec("DROP TRIGGER refuse").has_value());
  }
  auto s = mustOpen(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetObject("b1", "docs/a.txt").value().ContentHash, "etag-a");
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_EQ(userVersion(path), 4);
}

class SyncStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = mustOpen(StorePath(dir_.Path()));
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    if (store_) {
      EXPECT_TRUE(store_->Close().has_value());
    }
  }
  Remote addRemote(std::string id, std::string name, std::string public_base = "") {
    Remote r{.ID = std::move(id), .Name = std::move(name), .Provider = "s3", .Bucket = "b",
             .PublicBase = std::move(public_base)};
    r.CreatedAt = base::Time::Date(2026, 1, 2, 3, 4, 5);
    EXPECT_TRUE(store_->InsertRemote(r).has_value());
    return r;
  }
  Binding addBinding(std::string id, std::string remote_id, std::string path, std::string kind = "folder") {
    Binding b{.ID = std::move(id), .RemoteID = std::move(remote_id), .Kind = std::move(kind),
              .Path = std::move(path)};
    auto st = store_->InsertBinding(b);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return b;
  }
  void addObject(std::string binding_id, std::string path, std::string key, base::Time at) {
    Object o{.BindingID = std::move(binding_id), .Path = std::move(path), .RemoteKey = std::move(key),
             .ETag = "e", .ContentHash = "", .Size = 1, .LastPush = at};
    auto st = store_->UpsertObject(o);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
  int64_t count(const std::string& table) {
    auto conn = Conn::Open(StorePath(dir_.Path()));
    auto st = conn->Prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(st->Step().value_or(false));
    const int64_t n = st->Int64(0);
    st->Reset();
    return n;
  }
  void rawExec(const std::string& sql) {
    auto conn = Conn::Open(StorePath(dir_.Path()));
    ASSERT_TRUE(conn->Exec(sql).has_value());
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(SyncStoreTest, RemotesListByNameThenIdAndUpdate) {
  addRemote("3", "beta");
  addRemote("2", "alpha");
  addRemote("1", "Alpha");
  auto list = store_->ListRemotes();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));

  Remote same = store_->GetRemote("2").value();
  EXPECT_TRUE(store_->UpdateRemote(same).has_value());
  same.PublicBase = "https://cdn.test";
  same.PathStyle = true;
  same.CreatedAt = base::Time::Date(2030, 1, 1);
  ASSERT_TRUE(store_->UpdateRemote(same).has_value());
  Remote got = store_->GetRemote("2").value();
  EXPECT_EQ(got.PublicBase, "https://cdn.test");
  EXPECT_TRUE(got.PathStyle);
  EXPECT_EQ(got.CreatedAt, base::Time::Date(2026, 1, 2, 3, 4, 5));

  same.ID = "none";
  EXPECT_TRUE(store_->UpdateRemote(same).error().Is(ErrRemoteNotFound));
  EXPECT_TRUE(store_->GetRemote("none").error().Is(ErrRemoteNotFound));
}

TEST_F(SyncStoreTest, DeleteRemoteTakesItsBindingsAndObjectsOnly) {
  addRemote("r1", "one");
  addRemote("r2", "two");
  addBinding("b1", "r1", "@home/docs");
  addBinding("b2", "r2", "@home/docs");
  addObject("b1", "docs/a.txt", "a.txt", base::Time::Date(2026, 1, 1));
  addObject("b2", "docs/a.txt", "a.txt", base::Time::Date(2026, 1, 1));

  EXPECT_TRUE(store_->DeleteRemote("nobody").error().Is(ErrRemoteNotFound));
  EXPECT_EQ(count("objects"), 2);
  EXPECT_EQ(count("bindings"), 2);

  ASSERT_TRUE(store_->DeleteRemote("r1").has_value());
  EXPECT_EQ(store_->ListBindings("").value().size(), 1u);
  EXPECT_EQ(store_->ListObjects("").value().size(), 1u);
  EXPECT_TRUE(store_->GetBinding("b1").error().Is(ErrBindingNotFound));
  EXPECT_EQ(store_->GetObject("b2", "docs/a.txt").value().BindingID, "b2");

  // The binding of a missing remote fails the foreign key.
  EXPECT_FALSE(store_->InsertBinding({.ID = "b9", .RemoteID = "r1", .Kind = "file", .Path = "x"}).has_value());

  ASSERT_TRUE(store_->DeleteBinding("b2").has_value());
  EXPECT_TRUE(store_->DeleteBinding("b2").error().Is(ErrBindingNotFound));
  EXPECT_EQ(count("objects"), 0);
}

TEST_F(SyncStoreTest, UpsertKeepsIdAndNewRowsGetOne) {
  addRemote("r1", "one");
  addBinding("b1", "r1", "@home/docs");
  Object first{.ID = "0123456789abcdef", .BindingID = "b1", .Path = "docs/a.txt", .RemoteKey = "a.txt",
               .ETag = "e1", .ContentHash = "h1", .Size = 1, .LastPush = base::Time::Date(2026, 1, 1)};
  ASSERT_TRUE(store_->UpsertObject(first).has_value());

  Object second{.ID = "ffffffffffffffff", .BindingID = "b1", .Path = "docs/a.txt", .RemoteKey = "k2",
                .ETag = "e2", .ContentHash = "h2", .Size = 2, .LastPush = base::Time::Date(2026, 2, 2)};
  ASSERT_TRUE(store_->UpsertObject(second).has_value());
  Object got = store_->GetObject("b1", "./docs/a.txt").value();
  second.ID = first.ID;
  EXPECT_EQ(got, second);

  addObject("b1", "docs/b.txt", "b.txt", base::Time::Date(2026, 1, 1));
  const std::string id = store_->GetObject("b1", "docs/b.txt").value().ID;
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(count("objects"), 2);
  EXPECT_TRUE(store_->GetObject("b1", "docs/c.txt").error().Is(ErrObjectNotFound));
}

TEST_F(SyncStoreTest, EmptyListsAndStoredTimes) {
  EXPECT_EQ(json::Encode(store_->ListRemotes().value()).value(), "[]");
  EXPECT_EQ(json::Encode(store_->ListBindings("x").value()).value(), "[]");
  EXPECT_EQ(json::Encode(store_->ListObjects("").value()).value(), "[]");
  EXPECT_EQ(json::Encode(store_->ListListeners().value()).value(), "[]");

  Listener l{.ID = "l1", .Name = "served", .Path = "@home/pub", .Enabled = true};
  l.CreatedAt = base::Time::Date(2026, 3, 1, 9, 15, 2, 500000000);
  ASSERT_TRUE(store_->InsertListener(l).has_value());
  auto conn = Conn::Open(StorePath(dir_.Path()));
  auto st = conn->Prepare("SELECT created_at FROM listeners");
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->Text(0), "2026-03-01T09:15:02.5Z");
  st->Reset();
  EXPECT_EQ(store_->GetListener("l1").value(), l);

  rawExec("UPDATE listeners SET created_at = '2026-03-01T09:15:02Z'");
  EXPECT_EQ(store_->GetListener("l1").value().CreatedAt, base::Time::Date(2026, 3, 1, 9, 15, 2));

  rawExec("UPDATE listeners SET created_at = 'yesterday'");
  auto bad = store_->ListListeners();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("created_at \"yesterday\": parsing time ")) << bad.error().Message();
}

TEST_F(SyncStoreTest, ListenersUpdateAndDelete) {
  Listener l{.ID = "l1", .Name = "b", .Path = "@home/pub", .Prefix = "p"};
  ASSERT_TRUE(store_->InsertListener(l).has_value());
  ASSERT_TRUE(store_->InsertListener({.ID = "l0", .Name = "A"}).has_value());
  EXPECT_EQ(store_->ListListeners().value().front().ID, "l0");
  l.Enabled = true;
  l.Name = "renamed";
  ASSERT_TRUE(store_->UpdateListener(l).has_value());
  EXPECT_EQ(store_->GetListener("l1").value(), l);
  ASSERT_TRUE(store_->DeleteListener("l1").has_value());
  EXPECT_TRUE(store_->DeleteListener("l1").error().Is(ErrListenerNotFound));
  EXPECT_TRUE(store_->UpdateListener(l).error().Is(ErrListenerNotFound));
  EXPECT_TRUE(store_->GetListener("l1").error().Is(ErrListenerNotFound));
}

TEST_F(SyncStoreTest, PublicURLAnswersFromTheNewestPush) {
  EXPECT_TRUE(store_->PublicURL("home", "").error().Is(ErrObjectNotFound));
  EXPECT_TRUE(store_->PublicURL("home", "./").error().Is(ErrObjectNotFound));
  EXPECT_TRUE(store_->PublicURL("home", "docs/a.txt").error().Is(ErrObjectNotFound));

  addRemote("old", "old", "https://old.test/");
  addRemote("new", "new", "https://new.test");
  addBinding("b-old", "old", "@home/docs");
  addBinding("b-new", "new", "@home/docs");
  addObject("b-old", "docs/a.txt", "site/a.txt", base::Time::Date(2026, 1, 1));
  addObject("b-new", "docs/a.txt", "pub/a.txt", base::Time::Date(2026, 2, 1));
  EXPECT_EQ(store_->PublicURL("home", "/docs/a.txt").value(), "https://new.test/pub/a.txt");

  // The newest push's remote without a public base: no URL, whatever older pushes have.
  Remote bare = store_->GetRemote("new").value();
  bare.PublicBase = "";
  ASSERT_TRUE(store_->UpdateRemote(bare).has_value());
  EXPECT_TRUE(store_->PublicURL("home", "docs/a.txt").error().Is(ErrObjectNotFound));
}

TEST_F(SyncStoreTest, PublicURLKeepsToTheBindingsOfItsVolume) {
  addRemote("r", "r", "https://cdn.test");
  addBinding("b-media", "r", "@media/photos");
  addBinding("b-bare", "r", "docs");
  addBinding("b-mediax", "r", "@mediax/y");
  addObject("b-media", "photos/x.jpg", "m/x.jpg", base::Time::Date(2026, 2, 1));
  addObject("b-bare", "docs/a.txt", "h/a.txt", base::Time::Date(2026, 1, 1));
  addObject("b-mediax", "y/z.jpg", "mx/z.jpg", base::Time::Date(2026, 1, 1));
  EXPECT_EQ(store_->PublicURL("media", "photos/x.jpg").value(), "https://cdn.test/m/x.jpg");
  EXPECT_TRUE(store_->PublicURL("home", "photos/x.jpg").error().Is(ErrObjectNotFound));
  EXPECT_EQ(store_->PublicURL("home", "docs/a.txt").value(), "https://cdn.test/h/a.txt");
  EXPECT_TRUE(store_->PublicURL("media", "docs/a.txt").error().Is(ErrObjectNotFound));
  EXPECT_TRUE(store_->PublicURL("media", "y/z.jpg").error().Is(ErrObjectNotFound));
}

TEST_F(SyncStoreTest, VolumeRenameImpactAndRename) {
  EXPECT_TRUE(store_->VolumeRenameImpact("home", "x").error().Is(ErrHomeVolumeRename));
  EXPECT_TRUE(store_->VolumeRenameImpact("a", "a").error().Is(ErrVolumeIDUnchanged));

  addRemote("r", "r");
  addBinding("b1", "r", "@a");
  addBinding("b2", "r", "@a/x");
  addBinding("b3", "r", "@ab/x");
  addBinding("b4", "r", "@v_1/x");
  addBinding("b5", "r", "@vx1/x");
  addBinding("b6", "r", "@p%/x");
  addBinding("b7", "r", "@pq/x");
  EXPECT_EQ(store_->VolumeRenameImpact("a", "c").value(), (VolumeRenameCounts{2, 0}));
  EXPECT_EQ(store_->VolumeRenameImpact("v_1", "c").value(), (VolumeRenameCounts{1, 0}));
  EXPECT_EQ(store_->VolumeRenameImpact("p%", "c").value(), (VolumeRenameCounts{1, 0}));

  EXPECT_EQ(store_->RenameVolumeID("a", "c").value(), (VolumeRenameCounts{2, 0}));
  std::vector<std::string> paths;
  auto bindings = store_->ListBindings("r");
  ASSERT_TRUE(bindings);
  for (const auto& b : *bindings) paths.push_back(b.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"@ab/x", "@c", "@c/x", "@p%/x", "@pq/x", "@v_1/x", "@vx1/x"}));
}

TEST_F(SyncStoreTest, MigrateBarePathsRewritesBindingsOnly) {
  addRemote("r", "r");
  addBinding("b1", "r", "docs/report.txt", "file");
  addBinding("b2", "r", "@media/x");
  addBinding("b3", "r", "", "folder");
  addBinding("b4", "r", "/abs/x");
  addBinding("b5", "r", "@home/docs");
  addObject("b1", "docs/report.txt", "report.txt", base::Time::Date(2026, 1, 1));
  addObject("b5", "docs/a.txt", "a.txt", base::Time::Date(2026, 1, 1));

  auto counts = store_->MigrateBarePaths();
  ASSERT_TRUE(counts.has_value()) << counts.error().Message();
  EXPECT_EQ(*counts, (BarePathCounts{1, 0}));
  EXPECT_EQ(store_->GetBinding("b1").value().Path, "@home/docs/report.txt");
  EXPECT_EQ(store_->GetBinding("b2").value().Path, "@media/x");
  EXPECT_EQ(store_->GetBinding("b3").value().Path, "");
  EXPECT_EQ(store_->GetBinding("b4").value().Path, "/abs/x");

  // What a push of the unchanged file does next: it finds its row by the path relative
  // to the volume root, and writing it again keeps one row per path.
  const Binding b1 = store_->GetBinding("b1").value();
  const std::string rel = b1.RelPath();
  EXPECT_EQ(rel, "docs/report.txt");
  ASSERT_TRUE(store_->GetObject(b1.ID, rel).has_value());
  addObject("b1", rel, b1.RemoteKey(rel).value(), base::Time::Date(2026, 2, 1));
  EXPECT_EQ(store_->ListObjects("b1").value().size(), 1u);
  EXPECT_EQ(store_->ListObjects("").value().size(), 2u);
  EXPECT_EQ(store_->MigrateBarePaths().value(), (BarePathCounts{0, 0}));
}

TEST(SyncStoreIDs, NewIDIsSixteenHexDigits) {
  const std::string a = NewID().value();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, NewID().value());
}

}  // namespace
}  // namespace zar::remotes
