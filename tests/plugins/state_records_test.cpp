// A plugin's private state records on a real project folder: the file each put leaves,
// tags and created times across writes, the key and id rules, the quota, paging of the
// keys, records naming someone else, and writers of one plugin racing each other.
#include "plugins/state/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"
#include "base/json.h"
#include "plugincontract/problem/problem.h"
#include "../support/tempdir.h"

namespace zar::plugins::state {
namespace records_test {
namespace {

using zar::testing::TempDir;

constexpr std::string_view kID = "demo.one";

struct Refusal {
  std::string code, detail;
};

template <class R>
Refusal refusal(const R& r) {
  EXPECT_FALSE(r.has_value());
  if (r.has_value()) return {};
  const auto* issue = r.error().template As<plugincontract::PackageIssue>();
  EXPECT_NE(issue, nullptr) << r.error().Message();
  return issue ? Refusal{issue->Code, issue->Detail} : Refusal{};
}

std::string recordFile(const TempDir& dir, std::string_view key) {
  return dir.Path(".zevarizov/plugins/data/demo.one/" + std::string(key) + ".json");
}

Result<StateRecord> put(const TempDir& dir, std::string_view key, std::string_view value,
                        std::string_view if_match = "", int64_t quota = 0) {
  return pluginStatePut(dir.Path(), kID, key, " application/json ", if_match, value, "1.0.0", quota);
}

TEST(StateRecords, PutWritesTheRecordFileAndOverwritesKeepCreation) {
  TempDir dir;
  auto first = put(dir, "conf", "{\"a\":1}");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->ETag, "W/\"1\"");
  EXPECT_EQ(first->MediaType, "application/json");

  std::string text = testing::ReadFile(recordFile(dir, "conf"));
  std::vector<std::string> order = {"schema", "plugin_id", "state_schema_version", "key", "media_type",
                                    "bytes", "etag", "created_at", "updated_at", "content_digest"};
  size_t at = 0;
  for (const auto& m : order) {
    size_t pos = text.find("\n  \"" + m + "\": ");
    ASSERT_NE(pos, std::string::npos) << m << "\n" << text;
    EXPECT_GT(pos, at) << m;
    at = pos;
  }
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"zar.plugin.state/v1\",")) << text;
  EXPECT_TRUE(text.ends_with("\"content_digest\": \"sha256:" + base::Sha256Hex("{\"a\":1}") + "\"\n}\n")) << text;
  struct stat st{};
  ASSERT_EQ(::stat(recordFile(dir, "conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = put(dir, "conf", "{\"a\":2}");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->ETag, "W/\"2\"");
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  auto third = put(dir, "conf", "x", "W/\"2\"");
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(third->ETag, "W/\"3\"");

  auto got = pluginStateGet(dir.Path(), kID, "conf");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Bytes, "eA==");

  // An empty value is a record too, with the digest of empty input.
  auto empty = put(dir, "empty", "");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->Bytes, "");
  EXPECT_EQ(empty->ContentDigest, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Only records lie in the data folder: no temporary file is left behind.
  auto names = base::ReadDirNames(dir.Path(".zevarizov/plugins/data/demo.one"));
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u);
}

TEST(StateRecords, RefusedWritesAndDeletesLeaveTheRecords) {
  TempDir dir;
  ASSERT_TRUE(put(dir, "k", "v1"));
  std::string before = testing::ReadFile(recordFile(dir, "k"));
  struct Case {
    Result<StateRecord> got;
    Refusal want;
  } cases[] = {
      {put(dir, "missing", "v", "W/\"1\""), {"plugin.conflict", "state key \"missing\" does not exist"}},
      {put(dir, "k", "v", "W/\"7\""), {"plugin.conflict", "etag \"W/\\\"7\\\"\" does not match \"W/\\\"1\\\"\""}},
      {pluginStatePut(dir.Path(), kID, "k", " ", "", "v", "1.0.0", 0),
       {"plugin.invalid_input", "media_type is required"}},
      {pluginStatePut(dir.Path(), kID, "k", std::string(129, 'm'), "", "v", "1.0.0", 0),
       {"plugin.invalid_input", "media_type exceeds 128 bytes"}},
      {pluginStatePut(dir.Path(), kID, "k", "t", "", "v", "  ", 0),
       {"plugin.invalid_input", "state_schema_version is required"}},
      {put(dir, "k", std::string(11, 'x'), "", 10), {"plugin.limit_exceeded", "single record exceeds quota"}},
  };
  for (auto& c : cases) {
    Refusal r = refusal(c.got);
    EXPECT_EQ(r.code, c.want.code);
    EXPECT_EQ(r.detail, c.want.detail);
  }
  Refusal del = refusal(pluginStateDelete(dir.Path(), kID, "k", "W/\"9\""));
  EXPECT_EQ(del.code, "plugin.conflict");
  EXPECT_EQ(testing::ReadFile(recordFile(dir, "k")), before);

  ASSERT_TRUE(pluginStateDelete(dir.Path(), kID, "k", "W/\"1\""));
  Refusal gone = refusal(pluginStateGet(dir.Path(), kID, "k"));
  EXPECT_EQ(gone.code, "plugin.not_found");
  EXPECT_EQ(gone.detail, "state key \"k\" not found");
  EXPECT_EQ(refusal(pluginStateDelete(dir.Path(), kID, "k", "")).detail, "state key \"k\" not found");
  // Re-created, the key starts over.
  auto again = put(dir, "k", "v2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ETag, "W/\"1\"");
}

TEST(StateRecords, KeysAndIDsThatLeaveTheDataFolderAreRefused) {
  TempDir dir;
  for (std::string_view key : {".", "..a", "..."}) {
    Refusal r = refusal(stateRecordPath(dir.Path(), kID, key));
    EXPECT_EQ(r.detail, "state key escapes plugin data directory") << key;
    EXPECT_EQ(r.code, "plugin.invalid_input");
  }
  for (const char* key : {"a/b", "", "  ", "a b", "\xc3\xa9"}) {
    EXPECT_FALSE(stateRecordPath(dir.Path(), kID, key)) << key;
  }
  EXPECT_FALSE(stateRecordPath(dir.Path(), kID, std::string(257, 'k')));
  EXPECT_TRUE(stateRecordPath(dir.Path(), kID, std::string(256, 'k')));
  ASSERT_TRUE(put(dir, ".a", "hidden-looking"));
  for (std::string_view id : {"", "a/b", "a\\b", "demo..one", "  "}) {
    EXPECT_FALSE(pluginStateDataDir(dir.Path(), id)) << id;
  }
}

TEST(StateRecords, QuotaCountsEveryRecordByDecodedSize) {
  TempDir dir;
  ASSERT_TRUE(put(dir, "a", std::string(60, 'a'), "", 100));
  ASSERT_TRUE(put(dir, "b", std::string(40, 'b'), "", 100));
  EXPECT_TRUE(put(dir, "a", std::string(60, 'c'), "", 100));
  Refusal over = refusal(put(dir, "a", std::string(61, 'c'), "", 100));
  EXPECT_EQ(over.code, "plugin.limit_exceeded");
  EXPECT_EQ(over.detail, "plugin state quota 100 bytes exceeded");
  EXPECT_EQ(pluginStateTotalBytes(dir.Path(), kID).value(), 100);

  // The largest value whose base64 text the record admits.
  TempDir big;
  EXPECT_TRUE(put(big, "max", std::string(1048575, 'z')));
  ASSERT_TRUE(pluginStateDelete(big.Path(), kID, "max", ""));
  EXPECT_EQ(refusal(put(big, "max", std::string(1048576, 'z'))).code, "plugin.invalid_input");

  struct Case {
    std::string scope;
    int64_t want;
  } cases[] = {{R"({"max_bytes":4096})", 4096},     {R"({"max_bytes":4096.0})", 4096},
               {R"({"max_bytes":4096.5})", 1048576}, {R"({"max_bytes":0})", 1048576},
               {R"({"max_bytes":-1})", 1048576},     {R"({"max_bytes":2000000})", 1048576},
               {R"({"max_bytes":"4096"})", 1048576}, {R"({"max_bytes":1048576})", 1048576},
               {R"({})", 1048576}};
  for (const auto& c : cases) {
    auto scope = json::Parse(c.scope);
    ASSERT_TRUE(scope);
    EXPECT_EQ(EffectivePluginStateQuota("plugin.state", &*scope), c.want) << c.scope;
  }
  EXPECT_EQ(EffectivePluginStateQuota("plugin.state", nullptr), 1048576);
}

TEST(StateRecords, ListPagesKeysInByteOrder) {
  TempDir dir;
  auto none = pluginStateList(dir.Path(), kID, "", 0, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Keys.empty());
  EXPECT_EQ(none->NextCursor, "");

  for (int i = 0; i < 300; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%03d", i);
    ASSERT_TRUE(put(dir, key, "v"));
  }
  testing::WriteFile(dir.Path(".zevarizov/plugins/data/demo.one/not a key.json"), "{}");
  testing::WriteFile(dir.Path(".zevarizov/plugins/data/demo.one/notes.txt"), "x");
  auto first = pluginStateList(dir.Path(), kID, "", 0, "");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Keys.size(), 256u);
  EXPECT_EQ(first->Keys.front(), "k000");
  EXPECT_EQ(first->NextCursor, "k255");
  auto rest = pluginStateList(dir.Path(), kID, "", 500, first->NextCursor);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->Keys.size(), 44u);
  EXPECT_EQ(rest->NextCursor, "");
  auto after = pluginStateList(dir.Path(), kID, "", 0, "k299");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Keys.empty());
  EXPECT_EQ(after->NextCursor, "");
  auto prefixed = pluginStateList(dir.Path(), kID, "k29", 3, "");
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->Keys, (std::vector<std::string>{"k290", "k291", "k292"}));
  EXPECT_EQ(prefixed->NextCursor, "k292");
}

// A write, flush or rename that fails leaves the record as it was and no temporary.
TEST(StateRecords, AFailedWriteLeavesTheRecordAsItWas) {
  TempDir dir;
  ASSERT_TRUE(put(dir, "k", "v"));
  const std::string path = recordFile(dir, "k");
  const std::string before = testing::ReadFile(path);
  StateRecord changed = readStateRecordFile(path).value();
  changed.ETag = "changed";
  for (base::FileOp op : {base::FileOp::Write, base::FileOp::Fsync, base::FileOp::Rename}) {
    base::FailNthFileOpForTest(op, 1, EIO);
    Status st = writeStateRecordFile(path, changed);
    base::ClearFileFaultsForTest();
    EXPECT_FALSE(st) << static_cast<int>(op);
    EXPECT_EQ(testing::ReadFile(path), before);
    auto names = base::ReadDirNames(base::Dir(path));
    ASSERT_TRUE(names);
    for (const std::string& n : *names) EXPECT_FALSE(n.starts_with(".state-")) << n;
  }
}

TEST(StateRecords, ForeignRecordsAndOddTags) {
  TempDir dir;
  ASSERT_TRUE(put(dir, "k", "v"));
  StateRecord other = readStateRecordFile(recordFile(dir, "k")).value();
  other.PluginID = "demo.two";
  other.ETag = "strong";
  ASSERT_TRUE(writeStateRecordFile(recordFile(dir, "k"), other));
  // Read and deleted only as its own plugin's record ...
  EXPECT_EQ(refusal(pluginStateGet(dir.Path(), kID, "k")).detail, "state key \"k\" not found");
  EXPECT_EQ(refusal(pluginStateDelete(dir.Path(), kID, "k", "")).code, "plugin.not_found");
  // ... yet replaced as the current record; its tag is no counter, so the count restarts.
  auto replaced = put(dir, "k", "w", "strong");
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(replaced->ETag, "W/\"1\"");
  EXPECT_EQ(replaced->CreatedAt, other.CreatedAt);

  testing::WriteFile(recordFile(dir, "bad"), R"({"schema":"zar.plugin.state/v2"})");
  auto bad = readStateRecordFile(recordFile(dir, "bad"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("unexpected state record schema \"zar.plugin.state/v2\""), std::string::npos);
  // Files that are not records count for nothing in the quota.
  EXPECT_EQ(pluginStateTotalBytes(dir.Path(), kID).value(), 1);
}

TEST(StateRecords, ConcurrentConditionalPutsHaveOneWinner) {
  TempDir dir;
  ASSERT_TRUE(put(dir, "k", "v"));
  std::atomic<int> won{0}, conflicts{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      auto r = put(dir, "k", "writer " + std::to_string(i), "W/\"1\"");
      if (r) {
        ++won;
      } else if (const auto* issue = r.error().As<plugincontract::PackageIssue>();
                 issue && issue->Code == "plugin.conflict") {
        ++conflicts;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicts.load(), 7);
  EXPECT_EQ(pluginStateGet(dir.Path(), kID, "k")->ETag, "W/\"2\"");

  // Unconditional writers of different keys all count towards one quota.
  TempDir q;
  std::atomic<int> stored{0};
  writers.clear();
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      if (put(q, "k" + std::to_string(i), std::string(30, 'x'), "", 100)) ++stored;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(stored.load(), 3);
  EXPECT_LE(pluginStateTotalBytes(q.Path(), kID).value(), 100);
}

}  // namespace
}  // namespace records_test
}  // namespace zar::plugins::state
