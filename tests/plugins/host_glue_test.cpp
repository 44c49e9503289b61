// The host's operations that join its registry and trust store to the trust rules and
// the plugin runtime: publisher keys added and revoked through the host, and a release's
// workers started from its stored archive by the real `zar plugin-worker`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../support/plugin_package.h"
#include "../support/plugin_signer.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/host.h"
#include "plugins/host/registry.h"
#include "plugins/runtime/supervisor.h"

namespace zar::plugins {
namespace glue_test {
namespace {

std::string codeOf(const Error& e) {
  const auto* issue = e.As<plugincontract::PackageIssue>();
  return issue ? issue->Code : "";
}

TEST(HostTrustOperations, KeysAreAddedAndRevokedOverTheReloadedStore) {
  testing::TempDir dir;
  auto host = Host::Load(dir.Path());
  ASSERT_TRUE(host) << host.error().Message();
  testing::PluginSigner signer("acme-2026");

  auto added = (*host)->PluginTrustAddKey("", "acme-2026", signer.PublicKeyDERBase64(), "Acme", {"acme.*"}, "");
  ASSERT_TRUE(added) << added.error().Message();
  ASSERT_EQ(added->Keys.size(), 1u);
  EXPECT_EQ(added->Keys[0].PublicKey, signer.PublicKeyBase64());
  EXPECT_EQ(added->Keys[0].CreatedBy, "operator");
  EXPECT_EQ((*host)->TrustStore().UpdatedAt, added->UpdatedAt);

  // A second writer that still expects the empty store is refused and changes nothing.
  testing::PluginSigner other("other");
  auto blind = (*host)->PluginTrustAddKey("", "other", other.PublicKeyBase64(), "Other", {"other"}, "");
  ASSERT_FALSE(blind);
  EXPECT_EQ(codeOf(blind.error()), "plugin.conflict");
  EXPECT_EQ((*host)->TrustStore().Keys.size(), 1u);

  auto revoked = (*host)->PluginTrustRevokeKey("acme-2026", "ops", added->UpdatedAt);
  ASSERT_TRUE(revoked) << revoked.error().Message();
  EXPECT_EQ(revoked->Keys[0].RevokedBy, "ops");
  auto again = (*host)->PluginTrustRevokeKey("acme-2026", "ops", revoked->UpdatedAt);
  ASSERT_FALSE(again);
  EXPECT_EQ(codeOf(again.error()), "plugin.precondition_failed");
}

// A project holding an installed release of the echo guest.
struct EchoProject {
  testing::TempDir dir;
  std::string id = "acme.echo";
  std::string digest;

  EchoProject() {
    auto module = base::ReadFileLimited(std::string(ZAR_PLUGIN_GUEST_DIR) + "/echo.wasm", 1 << 24);
    EXPECT_TRUE(module);
    testing::PluginPackage pkg = testing::MinimalPluginPackage(*module);
    std::string manifest(testing::kPackageManifest);
    manifest.replace(manifest.find("demo.package"), 12, id);
    pkg.Manifest = manifest;
    std::string zip = pkg.Zip();
    digest = plugincontract::InventoryContentDigest(pkg.Inventory());
    std::string archive_digest = "sha256:" + base::Sha256Hex(zip);
    dir.Write("_zar/plugins/" + storedArchiveName(id, "1.0.0", digest, archive_digest, 16), zip);
    RegistryFile reg = EmptyRegistry();
    RegistryPlugin entry;
    entry.ID = id;
    entry.ActiveContentDigest = digest;
    RegistryRelease release;
    release.ContentDigest = digest;
    release.Version = "1.0.0";
    release.ReleaseTrust = "unsigned";
    RegistryTransport transport;
    transport.ArchiveDigest = archive_digest;
    transport.InstalledAt = "2026-12-17T09:00:00Z";
    release.Transports.push_back(transport);
    entry.Releases.push_back(release);
    reg.Plugins.push_back(entry);
    EXPECT_TRUE(saveRegistry(dir.Path(), reg));
  }

  std::string RuntimeState() const {
    auto reg = loadRegistry(dir.Path());
    EXPECT_TRUE(reg);
    return reg && !reg->Plugins.empty() ? reg->Plugins[0].RuntimeState : "?";
  }
};

TEST(HostRuntimeOperations, StoredReleaseStartsItsWorkersAndStopsThem) {
  EchoProject project;
  ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
  auto host = Host::Load(project.dir.Path());
  ASSERT_TRUE(host) << host.error().Message();

  ASSERT_TRUE((*host)->startRuntimeWorkers(project.id, project.digest, 1));
  EXPECT_EQ(project.RuntimeState(), "ready");
  ASSERT_TRUE((*host)->Runtime());
  EXPECT_EQ((*host)->Runtime()->workerCountFor(project.id, project.digest), 1);
  // Already at the target: nothing more starts.
  ASSERT_TRUE((*host)->startRuntimeWorkers(project.id, project.digest, 1));
  EXPECT_EQ((*host)->Runtime()->workerCountFor(project.id, project.digest), 1);

  (*host)->stopRuntime(project.id);
  EXPECT_EQ((*host)->Runtime()->workerCountFor(project.id, project.digest), 0);
  EXPECT_EQ(project.RuntimeState(), "");
  ::unsetenv("ZAR_WORKER_EXE");
}

TEST(HostRuntimeOperations, AReleaseWithoutItsArchiveFailsAndLeavesNoState) {
  EchoProject project;
  ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1);
  auto host = Host::Load(project.dir.Path());
  ASSERT_TRUE(host) << host.error().Message();
  const std::string stored = project.dir.Path() + "/_zar/plugins";
  auto names = base::ReadDirNames(stored);
  ASSERT_TRUE(names);
  for (const std::string& name : *names) {
    ASSERT_TRUE(base::RemoveAll(stored + "/" + name));
  }
  auto st = (*host)->startRuntimeWorkers(project.id, project.digest, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), "plugin.not_found");
  EXPECT_EQ(project.RuntimeState(), "");
  ::unsetenv("ZAR_WORKER_EXE");
}

}  // namespace
}  // namespace glue_test
}  // namespace zar::plugins
