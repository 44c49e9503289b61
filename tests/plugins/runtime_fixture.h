// Projects for the runtime suites: releases of real guest modules stored under their
// installed names, with registry entries that are enabled, approved and granted unless
// a test says otherwise. Header-only; one project belongs to one test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "../support/plugin_package.h"
#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/registry.h"

namespace zar::plugins::runtimetest {

// A guest built from tests/plugincontract/guests ("echo", "spin", ...).
inline std::string Guest(std::string_view name) {
  auto bytes = base::ReadFileLimited(std::string(ZAR_PLUGIN_GUEST_DIR) + "/" + std::string(name) + ".wasm", 1 << 24);
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

struct Release {
  std::string Digest;
  std::string ArchivePath;
};

struct RuntimeProject {
  testing::TempDir dir;
  RegistryFile reg = EmptyRegistry();

  // Stores a release of plugin id around module (no runtime table when module is
  // empty); edit changes the package before it is zipped, after its inventory when
  // tamper is set.
  Release Add(const std::string& id, const std::string& module,
              const std::function<void(testing::PluginPackage&)>& edit = {}, bool tamper = false) {
    testing::PluginPackage pkg = testing::MinimalPluginPackage(module.empty() ? std::string("\0asm\1\0\0\0", 8) : module);
    std::string manifest(testing::kPackageManifest);
    manifest.replace(manifest.find("demo.package"), 12, id);
    if (module.empty()) manifest.erase(manifest.find("[runtime]"));
    pkg.Manifest = manifest;
    if (tamper) pkg.InventoryOverride = pkg.InventoryJSON();
    if (edit) edit(pkg);
    std::string zip = pkg.Zip();
    Release r;
    r.Digest = plugincontract::InventoryContentDigest(pkg.Inventory());
    std::string archive_digest = "sha256:" + base::Sha256Hex(zip);
    std::string name = storedArchiveName(id, "1.0.0", r.Digest, archive_digest, 16);
    dir.Write("_zar/plugins/" + name, zip);
    r.ArchivePath = dir.Path("_zar/plugins/" + name);

    RegistryPlugin* entry = nullptr;
    for (auto& p : reg.Plugins) {
      if (p.ID == id) entry = &p;
    }
    if (!entry) {
      reg.Plugins.emplace_back();
      entry = &reg.Plugins.back();
      entry->ID = id;
    }
    entry->ActiveContentDigest = r.Digest;
    entry->Enabled = true;
    entry->DurableState = "enabled";
    entry->Approval = RegistryApproval{r.Digest, "2026-12-17T09:00:00Z", "test", ""};
    RegistryGrants grants;
    grants.ContentDigest = r.Digest;
    entry->Grants = grants;
    RegistryRelease release;
    release.ContentDigest = r.Digest;
    release.Version = "1.0.0";
    release.ReleaseTrust = "unsigned";
    RegistryTransport transport;
    transport.ArchiveDigest = archive_digest;
    transport.InstalledAt = "2026-12-17T09:00:00Z";
    release.Transports.push_back(transport);
    entry->Releases.push_back(release);
    Save();
    return r;
  }

  RegistryPlugin& Entry(std::string_view id) {
    for (auto& p : reg.Plugins) {
      if (p.ID == id) return p;
    }
    ADD_FAILURE() << "no entry " << id;
    return reg.Plugins.front();
  }
  void Save() {
    Status saved = saveRegistry(dir.Path(), reg);
    EXPECT_TRUE(saved) << saved.error().Message();
  }

  std::string RuntimeState(std::string_view id) const {
    auto loaded = loadRegistry(dir.Path());
    EXPECT_TRUE(loaded);
    if (!loaded) return "?";
    for (const auto& p : loaded->Plugins) {
      if (p.ID == id) return p.RuntimeState;
    }
    return "?";
  }
};

// The error is a PackageIssue with exactly this code and detail.
template <class R>
void ExpectIssue(const R& result, std::string_view code, std::string_view detail) {
  ASSERT_FALSE(result.has_value()) << "succeeded; wanted " << code << ": " << detail;
  const auto* issue = result.error().template As<plugincontract::PackageIssue>();
  ASSERT_NE(issue, nullptr) << result.error().Message();
  EXPECT_EQ(issue->Code, code);
  EXPECT_EQ(issue->Detail, detail);
}

}  // namespace zar::plugins::runtimetest
