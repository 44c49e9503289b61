// A plugin release for the plugin benchmarks: a real guest module of the test suites
// stored under its installed name, registered enabled and approved with the given
// grants. Header-only.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/plugin_package.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "plugincontract/archive/archive.h"
#include "plugins/host/archives.h"
#include "plugins/host/registry.h"

namespace zar::bench {

inline void need(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "%s failed\n", what);
    exit(1);
  }
}

// A guest built by the test suites ("action", "inspector", ...).
inline std::string guest(const char* name) {
  std::ifstream in(std::string(ZAR_PLUGIN_GUEST_DIR) + "/" + name + ".wasm", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Stores the release of id around module, its manifest ending in manifest_extra, with
// more members, and registers it; returns its content digest.
inline std::string installRelease(const std::string& root, std::string_view id, std::string module,
                                  const std::string& manifest_extra,
                                  const std::vector<zar::plugins::RegistryGrant>& grants,
                                  const std::vector<std::pair<std::string, std::string>>& members = {}) {
  namespace pl = zar::plugins;
  zar::testing::PluginPackage pkg = zar::testing::MinimalPluginPackage(std::move(module));
  std::string manifest(zar::testing::kPackageManifest);
  manifest.replace(manifest.find("demo.package"), 12, id);
  pkg.Manifest = manifest + manifest_extra;
  for (const auto& m : members) pkg.Members.push_back(m);
  std::string zip = pkg.Zip();
  std::string digest = zar::plugincontract::InventoryContentDigest(pkg.Inventory());
  std::string archive_digest = "sha256:" + zar::base::Sha256Hex(zip);
  need(bool(zar::base::MkdirAll(root + "/_zar/plugins")), "mkdir");
  need(bool(zar::base::WriteFileAtomic(
           root + "/_zar/plugins/" + pl::storedArchiveName(id, "1.0.0", digest, archive_digest, 16), zip)),
       "store archive");
  pl::RegistryFile reg = pl::EmptyRegistry();
  pl::RegistryPlugin e;
  e.ID = std::string(id);
  e.ActiveContentDigest = digest;
  e.Enabled = true;
  e.DurableState = "enabled";
  e.Approval = pl::RegistryApproval{digest, "2026-12-17T09:00:00Z", "bench", ""};
  pl::RegistryGrants granted;
  granted.ContentDigest = digest;
  granted.Grants = grants;
  e.Grants = granted;
  pl::RegistryRelease release;
  release.ContentDigest = digest;
  release.Version = "1.0.0";
  release.ReleaseTrust = "unsigned";
  pl::RegistryTransport transport;
  transport.ArchiveDigest = archive_digest;
  transport.InstalledAt = "2026-12-17T09:00:00Z";
  release.Transports.push_back(transport);
  e.Releases.push_back(release);
  reg.Plugins.push_back(e);
  need(bool(pl::saveRegistry(root, reg)), "saveRegistry");
  return digest;
}

}  // namespace zar::bench
