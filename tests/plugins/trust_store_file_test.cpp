// The trust-store file: load of a new project, the written form, refusals that leave the
// file alone, and the "updated_at" compare-and-swap.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "plugincontract/problem/problem.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {
namespace {

using plugincontract::PackageIssue;
using testing::ReadFile;
using testing::TempDir;

TrustKey sampleKey(std::string id) {
  TrustKey k;
  k.KeyID = std::move(id);
  k.Algorithm = "Ed25519";
  k.PublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  k.DisplayName = "Demo publisher";
  k.AllowedPluginIDs = {"demo.*"};
  k.CreatedAt = "2026-12-17T09:00:00Z";
  k.CreatedBy = "operator";
  return k;
}

// Files of the store's folder, the store itself included.
std::vector<std::string> folderNames(const TempDir& dir) {
  auto names = base::ReadDirNames(dir / ".zevarizov/plugins");
  return names ? *names : std::vector<std::string>{};
}

TEST(TrustStoreFile, NewProjectReadsEmptyAndWritesNothing) {
  TempDir dir;
  auto store = loadTrustStore(dir.Path());
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_EQ(store->Schema, "zar.plugin.trust-store/v1");
  EXPECT_EQ(store->UpdatedAt, "");
  EXPECT_TRUE(store->Keys.empty());
  EXPECT_FALSE(base::Exists(dir / ".zevarizov"));
}

TEST(TrustStoreFile, SavedFormIsIndentedPrivateAndReadsBack) {
  TempDir dir;
  TrustStoreFile empty;
  empty.Schema.clear();  // filled in on save
  ASSERT_TRUE(saveTrustStore(dir.Path(), empty).has_value());
  EXPECT_EQ(ReadFile(TrustStorePath(dir.Path())), "{\n  \"schema\": \"zar.plugin.trust-store/v1\",\n  \"keys\": []\n}\n");

  TrustStoreFile store;
  store.UpdatedAt = "2026-12-17T09:00:00Z";
  store.Keys = {sampleKey("demo-1")};
  store.Keys[0].RevokedAt = "2026-12-17T09:30:00Z";
  store.Keys[0].RevokedBy = "alice";
  ASSERT_TRUE(saveTrustStore(dir.Path(), store).has_value());

  const std::string text = ReadFile(TrustStorePath(dir.Path()));
  EXPECT_NE(text.find("\n  \"updated_at\": \"2026-12-17T09:00:00Z\",\n  \"keys\": [\n    {\n      \"key_id\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("expires_at"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));

  auto file = base::Stat(TrustStorePath(dir.Path()));
  auto folder = base::Stat(dir / ".zevarizov/plugins");
  ASSERT_TRUE(file && folder);
  EXPECT_EQ(file->mode & 0777, 0600u);
  EXPECT_EQ(folder->mode & 0777, 0755u);
  EXPECT_EQ(folderNames(dir), std::vector<std::string>{"trust-store.json"});

  auto back = loadTrustStore(dir.Path());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_EQ(back->Keys.size(), 1u);
  EXPECT_EQ(back->UpdatedAt, store.UpdatedAt);
  EXPECT_EQ(back->Keys[0].RevokedBy, "alice");
  EXPECT_EQ(back->Keys[0].AllowedPluginIDs, store.Keys[0].AllowedPluginIDs);
}

TEST(TrustStoreFile, BadFileFailsTheLoadAndIsLeftAlone) {
  struct Case {
    const char* name;
    std::string text;
    std::string validator_says;
  };
  const std::string key =
      R"({"key_id":"k","algorithm":"Ed25519","public_key":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",)"
      R"("display_name":"K","allowed_plugin_ids":["a.*"],"created_at":"2026-12-17T09:00:00Z","created_by":"op")";
  const std::vector<Case> cases = {
      {"not json", "{\"schema\":", "parse JSON"},
      {"no keys", R"({"schema":"zar.plugin.trust-store/v1"})", "missing property \"keys\""},
      {"foreign member", R"({"schema":"zar.plugin.trust-store/v1","keys":[],"owner":"x"})", "\"/owner\""},
      {"other schema", R"({"schema":"zar.plugin.registry/v1","keys":[]})", "\"/schema\""},
      {"key member", R"({"schema":"zar.plugin.trust-store/v1","keys":[)" + key + R"(,"note":"x"}]})",
       "\"/keys/0/note\""},
      {"pattern", R"({"schema":"zar.plugin.trust-store/v1","keys":[)" + key.substr(0, key.find("[\"a.*\"]")) +
                      R"(["A.*"],"created_at":"x","created_by":"op"}]})",
       "\"/keys/0/allowed_plugin_ids/0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write(".zevarizov/plugins/trust-store.json", c.text, 0600);
    auto store = loadTrustStore(dir.Path());
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(store.error().Message().starts_with("plugins trust-store: ")) << store.error().Message();
    EXPECT_NE(store.error().Message().find(c.validator_says), std::string::npos) << store.error().Message();
    EXPECT_EQ(ReadFile(TrustStorePath(dir.Path())), c.text);
  }
}

TEST(TrustStoreFile, UnreadableFileIsTheReadError) {
  TempDir dir;
  ASSERT_TRUE(base::MkdirAll(TrustStorePath(dir.Path())).has_value());  // a folder where the file goes
  auto store = loadTrustStore(dir.Path());
  ASSERT_FALSE(store.has_value());
  EXPECT_FALSE(store.error().Message().starts_with("plugins trust-store:")) << store.error().Message();
}

TEST(TrustStoreFile, RefusedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  TrustStoreFile good;
  good.UpdatedAt = "2026-12-17T09:00:00Z";
  good.Keys = {sampleKey("demo-1")};
  ASSERT_TRUE(saveTrustStore(dir.Path(), good).has_value());
  const std::string before = ReadFile(TrustStorePath(dir.Path()));

  std::vector<TrustStoreFile> bad(3, good);
  bad[0].Keys[0].KeyID = "no spaces";
  bad[1].Keys[0].AllowedPluginIDs.clear();
  bad[2].Keys.assign(257, sampleKey("k"));
  for (const TrustStoreFile& store : bad) {
    auto saved = saveTrustStore(dir.Path(), store);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().Message().starts_with("plugins trust-store: ")) << saved.error().Message();
    EXPECT_EQ(ReadFile(TrustStorePath(dir.Path())), before);
    EXPECT_EQ(folderNames(dir), std::vector<std::string>{"trust-store.json"});
  }
}

TEST(TrustStoreFile, CompareAndSwapOnUpdatedAt) {
  TempDir dir;
  TrustStoreFile first;
  first.UpdatedAt = "2026-12-17T09:00:00Z";
  first.Keys = {sampleKey("first")};
  ASSERT_TRUE(saveTrustStoreCAS(dir.Path(), "", first).has_value());

  TrustStoreFile second = first;
  second.UpdatedAt = "2026-12-17T09:00:01Z";
  second.Keys = {sampleKey("second")};
  auto stale = saveTrustStoreCAS(dir.Path(), "", second);
  ASSERT_FALSE(stale.has_value());
  const auto* issue = stale.error().As<PackageIssue>();
  ASSERT_NE(issue, nullptr) << stale.error().Message();
  EXPECT_EQ(issue->Code, "plugin.conflict");
  EXPECT_EQ(issue->Detail, "trust-store updated_at \"2026-12-17T09:00:00Z\" is not \"\"");
  EXPECT_EQ(loadTrustStore(dir.Path())->Keys[0].KeyID, "first");

  ASSERT_TRUE(saveTrustStoreCAS(dir.Path(), "2026-12-17T09:00:00Z", second).has_value());
  EXPECT_EQ(loadTrustStore(dir.Path())->Keys[0].KeyID, "second");
}

TEST(TrustStoreFile, CloneSharesNothing) {
  TrustStoreFile store;
  store.Keys = {sampleKey("a")};
  TrustStoreFile copy = cloneTrustStore(store);
  copy.Keys[0].AllowedPluginIDs.push_back("other.*");
  copy.Keys.push_back(sampleKey("b"));
  EXPECT_EQ(store.Keys.size(), 1u);
  EXPECT_EQ(store.Keys[0].AllowedPluginIDs.size(), 1u);
}

}  // namespace
}  // namespace zar::plugins
