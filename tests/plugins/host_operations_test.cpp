// The host's registry-only operations: the runtime state written without moving the
// etag and never over a newer registry, the state-schema versions under the registry
// contract, the grant lookup of host calls, the trust-store copy, and the start-up
// expressions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "host_fixtures.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/host/patterns.h"
#include "plugins/host/registry.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {
namespace {

using hosttest::Entry;
using hosttest::FakeDigest;
using plugincontract::PackageIssue;
using testing::ReadFile;
using testing::TempDir;

std::shared_ptr<Host> hostWith(const TempDir& dir, std::vector<RegistryPlugin> entries) {
  RegistryFile reg = EmptyRegistry();
  reg.ETag = "W/\"4\"";
  reg.UpdatedAt = "2026-12-17T08:00:00Z";
  reg.Plugins = std::move(entries);
  auto saved = saveRegistry(dir.Path(), reg);
  EXPECT_TRUE(saved.has_value()) << saved.error().Message();
  auto host = Host::Load(dir.Path());
  EXPECT_TRUE(host.has_value()) << host.error().Message();
  return host ? *host : nullptr;
}

RegistryFile onDisk(const TempDir& dir) {
  auto reg = loadRegistry(dir.Path());
  EXPECT_TRUE(reg.has_value()) << reg.error().Message();
  return reg ? *reg : RegistryFile{};
}

TEST(HostOperations, RuntimeStateKeepsTheETagAndUpdatedAt) {
  TempDir dir;
  auto host = hostWith(dir, {Entry("demo.one", FakeDigest('a'), FakeDigest('b')),
                             Entry("demo.two", FakeDigest('c'), FakeDigest('d'))});
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->setRuntimeState("demo.two", "starting").has_value());
  RegistryFile disk = onDisk(dir);
  EXPECT_EQ(disk.ETag, "W/\"4\"");
  EXPECT_EQ(disk.UpdatedAt, "2026-12-17T08:00:00Z");
  EXPECT_EQ(disk.Plugins[0].RuntimeState, "");
  EXPECT_EQ(disk.Plugins[1].RuntimeState, "starting");
  EXPECT_EQ(host->Registry().Plugins[1].RuntimeState, "starting");
  EXPECT_EQ(host->PluginStatus("demo.two")->RuntimeState, "starting");

  ASSERT_TRUE(host->setRuntimeState("demo.two", "").has_value());
  EXPECT_EQ(ReadFile(RegistryPath(dir.Path())).find("runtime_state"), std::string::npos);
  const std::string before = ReadFile(RegistryPath(dir.Path()));
  ASSERT_TRUE(host->setRuntimeState("demo.unknown", "ready").has_value());
  EXPECT_EQ(ReadFile(RegistryPath(dir.Path())), before);

  // A state the schema does not admit is refused and not written.
  auto bad = host->setRuntimeState("demo.one", "running");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("plugins registry: ")) << bad.error().Message();
  EXPECT_EQ(ReadFile(RegistryPath(dir.Path())), before);
}

// Another writer saved after this host loaded: the runtime state lands on that newer
// registry instead of putting this host's older copy back.
TEST(HostOperations, RuntimeStateNeverPutsBackAnOlderRegistry) {
  TempDir dir;
  auto a = hostWith(dir, {Entry("demo.one", FakeDigest('a'), FakeDigest('b'))});
  ASSERT_NE(a, nullptr);
  auto b = Host::Load(dir.Path());
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE((*b)->updateRegistryStateSchema("demo.one", "2.0.0", "", "").has_value());
  ASSERT_TRUE(a->setRuntimeState("demo.one", "ready").has_value());
  RegistryFile disk = onDisk(dir);
  EXPECT_EQ(disk.ETag, "W/\"5\"");
  ASSERT_TRUE(disk.Plugins[0].StateSchema.has_value());
  EXPECT_EQ(disk.Plugins[0].StateSchema->WriterVersion, "2.0.0");
  EXPECT_EQ(disk.Plugins[0].RuntimeState, "ready");
  EXPECT_EQ(json::Encode(a->Registry()).value(), json::Encode(disk).value());
}

TEST(HostOperations, StateSchemaFollowsTheRegistryContract) {
  TempDir dir;
  auto host = hostWith(dir, {Entry("demo.one", FakeDigest('a'), FakeDigest('b'))});
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->updateRegistryStateSchema("demo.one", "1.2.0", "1.0.0", "1.9.0").has_value());
  RegistryFile disk = onDisk(dir);
  EXPECT_EQ(disk.ETag, "W/\"5\"");
  EXPECT_EQ(disk.UpdatedAt, "2026-12-17T08:00:00Z");
  ASSERT_TRUE(disk.Plugins[0].StateSchema.has_value());
  EXPECT_EQ(disk.Plugins[0].StateSchema->ReaderMaxVersion, "1.9.0");
  EXPECT_EQ(json::Encode(host->Registry()).value(), json::Encode(disk).value());

  ASSERT_TRUE(host->updateRegistryStateSchema("demo.one", "", "", "").has_value());
  disk = onDisk(dir);
  EXPECT_EQ(disk.ETag, "W/\"6\"");
  EXPECT_FALSE(disk.Plugins[0].StateSchema.has_value());

  const std::string before = ReadFile(RegistryPath(dir.Path()));
  auto unknown = host->updateRegistryStateSchema("demo.other", "1.0.0", "", "");
  ASSERT_FALSE(unknown.has_value());
  const PackageIssue* issue = unknown.error().As<PackageIssue>();
  ASSERT_NE(issue, nullptr);
  EXPECT_EQ(issue->Code, "plugin.not_found");
  EXPECT_EQ(issue->Detail, "unknown plugin demo.other");
  auto bad = host->updateRegistryStateSchema("demo.one", "", "1.0.0", "");  // no writer version
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("plugins registry: ")) << bad.error().Message();
  EXPECT_EQ(ReadFile(RegistryPath(dir.Path())), before);
  EXPECT_EQ(host->Registry().ETag, "W/\"6\"");
}

TEST(HostOperations, GrantLookupNeedsTheExactDigestAndCapability) {
  TempDir dir;
  RegistryPlugin p = Entry("demo.one", FakeDigest('a'), FakeDigest('b'));
  RegistryGrant http{"http.client", {}};
  http.Scope["hosts"] = json::Value::MakeArray({json::Value("example.org")});
  p.Grants = RegistryGrants{FakeDigest('a'), "", {{"plugin.state", {}}, http}};
  auto host = hostWith(dir, {p});
  ASSERT_NE(host, nullptr);
  GrantLookup got = host->lookupGrant("demo.one", FakeDigest('a'), "http.client");
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Capability, "http.client");
  EXPECT_EQ(json::Encode(got.Scope).value(), R"({"hosts":["example.org"]})");
  EXPECT_TRUE(host->lookupGrant("demo.one", FakeDigest('a'), "plugin.state").Found);
  struct Miss {
    std::string id, digest, capability;
  } misses[] = {{"demo.one", FakeDigest('c'), "http.client"},
                {"demo.one", FakeDigest('a'), "browser.bridge"},
                {"demo.two", FakeDigest('a'), "http.client"}};
  for (const Miss& m : misses) {
    GrantLookup none = host->lookupGrant(m.id, m.digest, m.capability);
    EXPECT_FALSE(none.Found) << m.id << " " << m.capability;
    EXPECT_TRUE(none.Scope.empty());
  }
}

TEST(HostOperations, TrustStoreIsReloadedAndCopied) {
  TempDir dir;
  auto host = hostWith(dir, {});
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->TrustStore().Keys.empty());

  TrustStoreFile store = EmptyTrustStore();
  store.UpdatedAt = "2026-12-17T09:00:00Z";
  TrustKey key;
  key.KeyID = "demo-key";
  key.Algorithm = "Ed25519";
  key.PublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  key.DisplayName = "Demo";
  key.AllowedPluginIDs = {"demo.*"};
  key.CreatedAt = "2026-12-17T09:00:00Z";
  key.CreatedBy = "operator";
  store.Keys.push_back(key);
  ASSERT_TRUE(saveTrustStore(dir.Path(), store).has_value());
  {
    base::MutexLock lock(host->Mutex());
    ASSERT_TRUE(host->reloadTrustStore().has_value());
  }
  TrustStoreFile copy = host->TrustStore();
  ASSERT_EQ(copy.Keys.size(), 1u);
  copy.Keys[0].AllowedPluginIDs.push_back("other");
  EXPECT_EQ(host->TrustStore().Keys[0].AllowedPluginIDs.size(), 1u);

  // A broken file fails the reload and the host keeps its copy; Load fails outright.
  dir.Write(".zevarizov/plugins/trust-store.json", "{\"schema\":1}", 0600);
  {
    base::MutexLock lock(host->Mutex());
    auto reloaded = host->reloadTrustStore();
    ASSERT_FALSE(reloaded.has_value());
    EXPECT_TRUE(reloaded.error().Message().starts_with("plugins trust-store: ")) << reloaded.error().Message();
  }
  EXPECT_EQ(host->TrustStore().Keys.size(), 1u);
  auto again = Host::Load(dir.Path());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Message().starts_with("plugins trust-store: "));
}

TEST(HostOperations, NotLoadedIsAPackageIssue) {
  Error err = PluginsNotLoaded();
  const PackageIssue* issue = err.As<PackageIssue>();
  ASSERT_NE(issue, nullptr);
  EXPECT_EQ(issue->Code, "plugin.not_found");
  EXPECT_EQ(issue->Detail, "plugins not loaded");
}

TEST(HostPatterns, StartUpExpressions) {
  struct Case {
    const base::Regex& re;
    std::string text;
    bool match;
  } cases[] = {
      {VolumePathPattern(), "@home/notes/a.md", true},
      {VolumePathPattern(), "@Home/a", false},
      {VolumePathPattern(), "@home/", false},
      {VolumeIDPattern(), "home-2", true},
      {VolumeIDPattern(), "-home", false},
      {VolumeIDPattern(), std::string(33, 'a'), false},
      {QuarantineReasonPattern(), "bad.bytes_1-x", true},
      {QuarantineReasonPattern(), "1bad", false},
      {QuarantineReasonPattern(), std::string(129, 'a'), false},
      {StateKeyPattern(), "Cache.v1_x-y", true},
      {StateKeyPattern(), "a/b", false},
      {StateKeyPattern(), "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.re.Match(c.text), c.match) << c.re.Pattern() << " " << c.text;

  auto script = ScriptPreloadPattern().FindSubmatch(R"(<SCRIPT type="module" src='app.js'></script>)");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ((*script)[1], "app.js");
  for (std::string doc : {R"(<link rel="stylesheet" href="a.css">)", R"(<LINK href='a.css' media=x rel='stylesheet'>)"}) {
    auto sheet = StylesheetPreloadPattern().FindSubmatch(doc);
    ASSERT_TRUE(sheet.has_value()) << doc;
    EXPECT_EQ((*sheet)[1].data() ? (*sheet)[1] : (*sheet)[2], "a.css") << doc;
  }
  EXPECT_FALSE(StylesheetPreloadPattern().Match(R"(<link rel="icon" href="a.png">)"));
}

}  // namespace
}  // namespace zar::plugins
