#include "hub/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "../support/unprivileged.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "hub_fixture.h"

namespace zar::hub {
namespace {

using testing::Exec;
using testing::QueryInt;
using testing::QueryText;
using testing::RawDB;

std::shared_ptr<Store> mustOpen(std::string_view dir) {
  auto store = OpenStore(dir);
  EXPECT_TRUE(store.has_value()) << store.error().Message();
  return store ? *store : nullptr;
}

// Everything a second open could change: the schema and the settings.
std::string schemaAndSettings(const std::string& dir) {
  auto db = RawDB(dir);
  return QueryText(db,
                   "SELECT group_concat(type || ' ' || name || ' ' || coalesce(sql, ''), '\n') FROM "
                   "(SELECT * FROM sqlite_master ORDER BY name)") +
         "\n" +
         QueryText(db, "SELECT group_concat(key || '=' || value, '\n') FROM (SELECT * FROM hub_config ORDER BY key)");
}

TEST(HubStore, OpenMakesTheDataDirectoryAndASecondOpenChangesNothing) {
  zar::testing::TempDir tmp;
  const std::string dir = tmp / "nested/hub";
  auto store = mustOpen("  " + dir + "\n");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->DataDir(), dir);
  ASSERT_TRUE(store->Close().has_value());

  struct stat st {};
  EXPECT_EQ(::stat((dir + "/blobs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(base::Exists(dir + "/.zar-hub-write-probe"));
  {
    auto db = RawDB(dir);
    EXPECT_EQ(QueryText(db,
                        "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                        "AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
              "audit_events auth_nonces changesets hub_config invites members protected_snapshots revisions "
              "revoked_devices room_blobs room_counters room_manifest rooms");
    EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'auth_nonces_expiry'"),
              1);
    EXPECT_EQ(QueryText(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM pragma_table_info('rooms') WHERE name = 'closed_at'"), 1);
  }
  const std::string before = schemaAndSettings(dir);
  store = mustOpen(dir);
  ASSERT_TRUE(store);
  auto audience = store->HubAudience();
  ASSERT_TRUE(audience.has_value()) << audience.error().Message();
  EXPECT_EQ(audience->size(), 32u);
  EXPECT_EQ(audience->find_first_not_of("0123456789abcdef"), std::string::npos) << *audience;
  ASSERT_TRUE(store->Close().has_value());
  EXPECT_EQ(schemaAndSettings(dir), before);
  EXPECT_NE(before.find("auth_audience=" + *audience), std::string::npos);
  EXPECT_NE(before.find("room_blobs_migrated=1"), std::string::npos);
}

TEST(HubStore, PreparingOrOpeningFailsWithoutAStore) {
  zar::testing::TempDir tmp;
  tmp.Write("file", "x");
  tmp.Write("garbage/hub.sqlite", std::string(8192, 'g'));
  // A database that opens but cannot be brought up to date: members is a view.
  {
    ASSERT_TRUE(base::MkdirAll(tmp / "viewdb").has_value());
    auto db = RawDB(tmp / "viewdb");
    Exec(db, "CREATE VIEW members AS SELECT 1 AS room_id");
  }
  struct Case {
    std::string dir;
    std::string prefix;  // of the message
    std::string suffix;
  } cases[] = {
      {"  \t", "--data directory is required; run: zar hub serve --data DIR", ""},
      {tmp / "file", "--data " + tmp / "file" + " is not a directory; pick an empty directory path", ""},
      {tmp / "file/sub", "cannot create data directory " + tmp / "file/sub" + ": ", ""},
      {tmp / "viewdb", "cannot initialize database " + tmp / "viewdb/hub.sqlite" + ": database migration failed: ",
       "; use a fresh --data directory or remove hub.sqlite if it is corrupt"},
      {tmp / "garbage", "cannot initialize database " + tmp / "garbage/hub.sqlite" + ": ",
       "; use a fresh --data directory or remove hub.sqlite if it is corrupt"},
  };
  for (const auto& c : cases) {
    auto store = OpenStore(c.dir);
    ASSERT_FALSE(store.has_value()) << c.dir;
    const std::string msg = store.error().Message();
    EXPECT_TRUE(base::HasPrefix(msg, c.prefix)) << msg;
    EXPECT_TRUE(base::HasSuffix(msg, c.suffix)) << msg;
    if (c.suffix.empty()) {
      EXPECT_TRUE(c.prefix.back() == ' ' || msg == c.prefix) << msg;
    }
  }
  // The failed open closed its database: the file can be written at once.
  auto db = RawDB(tmp / "viewdb");
  Exec(db, "BEGIN IMMEDIATE; DROP VIEW members; COMMIT");
}

TEST(HubStore, ADirectoryThatCannotBeWrittenIsRefused) {
  zar::testing::TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp / "ro/blobs").has_value());
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
  auto probe = zar::testing::RunAsNobody([&](std::string& text) {
    auto st = PrepareDataDir(tmp / "ro");
    text = st ? "ok" : st.error().Message();
    return 0;
  });
  EXPECT_TRUE(base::HasPrefix(probe.text, "data directory " + tmp / "ro" + " is not writable: ")) << probe.text;
}

TEST(HubStore, MigratesAnOldSchemaAndBackfillsRoomBlobsOnce) {
  zar::testing::TempDir tmp;
  const std::string dir = tmp.Path();
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), e(64, 'e');
  {
    auto db = RawDB(dir);
    Exec(db, R"(
CREATE TABLE rooms (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);
CREATE TABLE members (room_id TEXT NOT NULL, person_key TEXT NOT NULL, device_key TEXT NOT NULL,
  joined_at INTEGER NOT NULL, PRIMARY KEY (room_id, person_key, device_key));
CREATE TABLE changesets (id TEXT PRIMARY KEY, room_id TEXT NOT NULL, base_revision INTEGER NOT NULL,
  author_person TEXT NOT NULL, author_device TEXT NOT NULL, ops_json TEXT NOT NULL, submitted_at INTEGER NOT NULL);
CREATE TABLE room_manifest (room_id TEXT PRIMARY KEY, revision INTEGER NOT NULL DEFAULT 0,
  entries_json TEXT NOT NULL DEFAULT '[]');
CREATE TABLE protected_snapshots (id TEXT PRIMARY KEY, room_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '',
  revision INTEGER NOT NULL, created_at INTEGER NOT NULL, blobs_json TEXT NOT NULL);
INSERT INTO rooms VALUES ('ra', 'A', 1), ('rb', 'B', 2);
-- joined_at does not decide who came first: the row order does.
INSERT INTO members VALUES ('rb', 'p3', 'd3', 9), ('ra', 'p1', 'd1', 5), ('ra', 'p2', 'd2', 1), ('rb', 'p1', 'd1', 1);
)");
    Exec(db,
         "INSERT INTO changesets VALUES ('c1', 'ra', 0, 'p1', 'd1', "
         "'[{\"op\":\"create\",\"path\":\"x\",\"hash\":\"sha256:" +
             a + "\"},{\"op\":\"delete\",\"path\":\"y\"},{\"op\":\"update\",\"path\":\"z\",\"hash\":\"" + b +
             "\"}]', 10)");
    Exec(db, "INSERT INTO room_manifest VALUES ('ra', 1, '[{\"path\":\"x\",\"type\":\"file\",\"hash\":\"sha256:" + a +
                 "\"}]'), ('rb', 0, '[{\"path\":\"w\",\"type\":\"file\",\"hash\":\"sha256:" + c + "\"}]')");
    Exec(db, "INSERT INTO protected_snapshots VALUES ('s1', 'rb', 'keep', 0, 3, '[\"sha256:" + d + "\", 7]')");
  }
  auto store = mustOpen(dir);
  ASSERT_TRUE(store);
  auto manifest = store->GetManifest(base::Context::Background(), "ra");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().Message();
  EXPECT_EQ(manifest->Revision, 1);
  ASSERT_EQ(manifest->Entries.size(), 1u);
  EXPECT_EQ(manifest->Entries[0].Path, "x");
  ASSERT_TRUE(store->Close().has_value());
  {
    auto db = RawDB(dir);
    EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM room_manifest WHERE entries_revision IS NULL"), 2);
    EXPECT_EQ(QueryText(db,
                        "SELECT group_concat(room_id || ':' || person_key || ':' || role, ' ') FROM "
                        "(SELECT * FROM members ORDER BY rowid)"),
              "rb:p3:owner ra:p1:owner ra:p2:editor rb:p1:editor");
    EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM rooms WHERE closed_at IS NULL"), 2);
    EXPECT_EQ(QueryText(db,
                        "SELECT group_concat(room || ':' || substr(hash, 1, 3) || ':' || length(hash), ' ') FROM "
                        "(SELECT * FROM room_blobs ORDER BY room, hash)"),
              "ra:aaa:64 ra:bbb:64 rb:ccc:64 rb:ddd:64");
    EXPECT_EQ(QueryText(db, "SELECT value FROM hub_config WHERE key = 'room_blobs_migrated'"), "1");
    EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM hub_config WHERE key = 'auth_audience'"), 1);
    Exec(db,
         "INSERT INTO changesets VALUES ('c2', 'rb', 0, 'p3', 'd3', '[{\"op\":\"create\",\"path\":\"q\",\"hash\":\"" +
             e + "\"}]', 11)");
  }
  store = mustOpen(dir);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Close().has_value());
  auto db = RawDB(dir);
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM room_blobs"), 4);
}

TEST(HubStore, AWriterHeldElsewhereMakesWritesFailBusy) {
  zar::testing::TempDir tmp;
  auto store = mustOpen(tmp.Path());
  ASSERT_TRUE(store);
  auto db = RawDB(tmp.Path());
  Exec(db, "BEGIN IMMEDIATE");
  // Waits the store's busy timeout, then gives up rather than hanging the request.
  auto st = store->SetQuotaBytes(5);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::sqlite::IsBusy(st.error())) << st.error().Message();
  Exec(db, "ROLLBACK");
  EXPECT_EQ(store->QuotaBytes(), 0);
}

// The reading side of ReadsGoOnBesideAWriterInAnotherProcess: run by that test in a
// process of its own, which opens the store and answers each "count" with RoomCount.
TEST(HubStoreChild, AnswersRoomCounts) {
  const char* dir = std::getenv("ZAR_HUB_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "run by ReadsGoOnBesideAWriterInAnotherProcess";
  FILE* in = ::fdopen(std::atoi(std::getenv("ZAR_HUB_CHILD_IN")), "r");
  FILE* out = ::fdopen(std::atoi(std::getenv("ZAR_HUB_CHILD_OUT")), "w");
  ASSERT_TRUE(in && out);
  auto store = OpenStore(dir);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  std::fprintf(out, "open\n");
  std::fflush(out);
  char line[64];
  while (std::fgets(line, sizeof line, in)) {
    auto n = (*store)->RoomCount(base::Context::Background());
    std::fprintf(out, "%s\n", n ? std::to_string(*n).c_str() : n.error().Message().c_str());
    std::fflush(out);
  }
}

TEST(HubStore, ReadsGoOnBesideAWriterInAnotherProcess) {
  zar::testing::TempDir tmp;
  ASSERT_TRUE(mustOpen(tmp.Path()));
  auto db = RawDB(tmp.Path());
  Exec(db, "INSERT INTO rooms(id, created_at) VALUES ('r1', 1)");

  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::setenv("ZAR_HUB_CHILD_DIR", tmp.Path().c_str(), 1);
    ::setenv("ZAR_HUB_CHILD_IN", std::to_string(to_child[0]).c_str(), 1);
    ::setenv("ZAR_HUB_CHILD_OUT", std::to_string(from_child[1]).c_str(), 1);
    // A fresh program: SQLite's per-process lock state must not be inherited.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    const char* argv[] = {"hub-child", "--gtest_filter=HubStoreChild.AnswersRoomCounts", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  FILE* out = ::fdopen(to_child[1], "w");
  FILE* in = ::fdopen(from_child[0], "r");
  auto ask = [&](const char* what) {
    if (what) {
      std::fprintf(out, "%s\n", what);
      std::fflush(out);
    }
    char line[256] = {};
    if (!std::fgets(line, sizeof line, in)) return std::string("(child gone)");
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  EXPECT_EQ(ask(nullptr), "open");
  Exec(db, "BEGIN IMMEDIATE; INSERT INTO rooms(id, created_at) VALUES ('r2', 2)");
  // The write lock is held and the second room not committed: the read neither waits
  // nor sees it.
  EXPECT_EQ(ask("count"), "1");
  Exec(db, "COMMIT");
  EXPECT_EQ(ask("count"), "2");
  std::fclose(out);
  std::fclose(in);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(HubSettings, ReadAndWrite) {
  zar::testing::TempDir tmp;
  auto store = mustOpen(tmp.Path());
  ASSERT_TRUE(store);
  auto db = RawDB(tmp.Path());
  struct Case {
    const char* stored;  // null: no row
    int64_t want;
  } cases[] = {{nullptr, 9}, {" 42 ", 42}, {"42abc", 9},
               {"", 9},      {"   ", 9},   {"-7", -7},
               {"+5", 5},    {"0x10", 9},  {"9223372036854775808", 9}};
  for (const auto& c : cases) {
    Exec(db, "DELETE FROM hub_config WHERE key = 'k'");
    if (c.stored) {
      ASSERT_TRUE(db.Run("INSERT INTO hub_config VALUES ('k', ?)", c.stored).has_value());
    }
    EXPECT_EQ(store->getConfigInt("k", 9), c.want) << (c.stored ? c.stored : "(none)");
  }
  EXPECT_EQ(store->QuotaBytes(), 0);
  EXPECT_EQ(store->RetentionDays(), 30);
  EXPECT_EQ(store->RetentionRevisions(), 1000);

  ASSERT_TRUE(store->SetQuotaBytes(1000).has_value());
  auto refused = store->SetQuotaBytes(-1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "hub: quota bytes must be >= 0");
  EXPECT_EQ(store->QuotaBytes(), 1000);
  ASSERT_TRUE(store->SetQuotaBytes(0).has_value());
  EXPECT_EQ(QueryText(db, "SELECT value FROM hub_config WHERE key = 'quota_bytes'"), "0");
}

TEST(HubAudit, RecordAndList) {
  zar::testing::TempDir tmp;
  auto store = mustOpen(tmp.Path());
  ASSERT_TRUE(store);
  store->SetClock([] { return int64_t{1700000000}; });

  auto blank = store->RecordAudit(" \t", {{"room", "r"}});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "hub: audit event type is required");

  ASSERT_TRUE(store->RecordAudit(" room_create ", {{"  ", "dropped"}, {" room ", "r1"}, {"name", ""}}).has_value());
  ASSERT_TRUE(store->RecordAudit("room_close", {}).has_value());
  auto events = store->ListAuditEvents(10);
  ASSERT_TRUE(events.has_value()) << events.error().Message();
  ASSERT_EQ(events->size(), 2u);
  auto text = json::Encode(*events);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"([{"id":2,"type":"room_close","createdAt":1700000000},)"
                   R"({"id":1,"type":"room_create","createdAt":1700000000,"details":{"name":"","room":"r1"}}])");

  auto db = RawDB(tmp.Path());
  EXPECT_EQ(QueryText(db, "SELECT details_json FROM audit_events WHERE id = 2"), "{}");
  Exec(db, "UPDATE audit_events SET details_json = '{not json' WHERE id = 1");
  for (int i = 0; i < 105; ++i) ASSERT_TRUE(store->RecordAudit("gc", {{"n", std::to_string(i)}}).has_value());
  events = store->ListAuditEvents(0);
  ASSERT_TRUE(events.has_value()) << events.error().Message();
  ASSERT_EQ(events->size(), 100u);
  EXPECT_EQ(events->front().ID, 107);
  EXPECT_EQ(events->front().Details.at("n"), "104");
  EXPECT_EQ(events->back().ID, 8);
  events = store->ListAuditEvents(200);
  ASSERT_TRUE(events.has_value()) << events.error().Message();
  ASSERT_EQ(events->size(), 107u);
  EXPECT_TRUE(events->back().Details.empty());
}

TEST(HubStore, BlobPaths) {
  zar::testing::TempDir tmp;
  auto store = mustOpen(tmp.Path());
  ASSERT_TRUE(store);
  const std::string h(64, 'f');
  const std::string blobs = tmp.Path() + "/blobs/";
  struct Case {
    std::string hash, want;
  } cases[] = {{"sha256:12", blobs + "12"},
               {"ab", blobs + "ab"},
               {"abc", blobs + "ab/abc"},
               {h, blobs + "ff/" + h},
               {" sha256:" + h + " ", blobs + "ff/" + h}};
  for (const auto& c : cases) EXPECT_EQ(store->blobPath(c.hash), c.want) << c.hash;
}

TEST(HubStore, RoomCountAndOpenRooms) {
  zar::testing::TempDir tmp;
  auto store = mustOpen(tmp.Path());
  ASSERT_TRUE(store);
  auto db = RawDB(tmp.Path());
  Exec(db, "INSERT INTO rooms(id, created_at, closed_at) VALUES ('open', 1, NULL), ('shut', 1, 5)");
  const auto ctx = base::Context::Background();
  auto n = store->RoomCount(ctx);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(store->requireRoomOpen(ctx, "open").has_value());
  auto shut = store->requireRoomOpen(ctx, "shut");
  ASSERT_FALSE(shut.has_value());
  EXPECT_TRUE(shut.error().Is(ErrRoomClosed));
  auto none = store->requireRoomOpen(ctx, "none");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrNoRows));
}

}  // namespace
}  // namespace zar::hub
