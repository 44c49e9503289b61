// Registries and stored archives for the host suites: well-formed registry entries and
// a real package archive stored under the name installation gives it. Header-only;
// each fixture belongs to one test.
#pragma once

#include <string>
#include <string_view>

#include "../support/plugin_package.h"
#include "../support/tempdir.h"
#include "base/hash.h"
#include "plugincontract/archive/archive.h"
#include "plugins/host/archives.h"
#include "plugins/host/registry.h"

namespace zar::plugins::hosttest {

// "sha256:" and 64 hex digits made of one repeated digit.
inline std::string FakeDigest(char digit) { return "sha256:" + std::string(64, digit); }

// An entry with one release of version and digests, installed-disabled.
inline RegistryPlugin Entry(std::string id, std::string content_digest, std::string archive_digest,
                            std::string version = "1.0.0") {
  RegistryPlugin p;
  p.ID = std::move(id);
  RegistryRelease r;
  r.ContentDigest = std::move(content_digest);
  r.Version = std::move(version);
  r.ReleaseTrust = "unsigned";
  RegistryTransport t;
  t.ArchiveDigest = std::move(archive_digest);
  t.InstalledAt = "2026-12-17T09:00:00Z";
  r.Transports.push_back(std::move(t));
  p.Releases.push_back(std::move(r));
  return p;
}

// A package archive with the given manifest id, name and version.
struct StoredPackage {
  std::string Zip;
  std::string ContentDigest;
  std::string ArchiveDigest;
};

inline StoredPackage MakePackage(std::string_view id, std::string_view name = "Package",
                                 std::string_view version = "1.0.0") {
  testing::PluginPackage pkg = testing::MinimalPluginPackage(std::string("\0asm\1\0\0\0", 8));
  std::string manifest(testing::kPackageManifest);
  auto swap = [&manifest](std::string_view from, std::string_view to) {
    manifest.replace(manifest.find(from), from.size(), to);
  };
  swap("id = \"demo.package\"", "id = \"" + std::string(id) + "\"");
  swap("name = \"Package\"", "name = \"" + std::string(name) + "\"");
  swap("version = \"1.0.0\"", "version = \"" + std::string(version) + "\"");
  pkg.Manifest = manifest;
  StoredPackage out;
  out.Zip = pkg.Zip();
  out.ContentDigest = plugincontract::InventoryContentDigest(pkg.Inventory());
  out.ArchiveDigest = "sha256:" + base::Sha256Hex(out.Zip);
  return out;
}

// Writes the package into _zar/plugins of the project under its stored name and returns
// the registry entry that installed it.
inline RegistryPlugin Install(const testing::TempDir& dir, std::string id, const StoredPackage& pkg,
                              std::string version = "1.0.0") {
  dir.Write("_zar/plugins/" + storedArchiveName(id, version, pkg.ContentDigest, pkg.ArchiveDigest, 16), pkg.Zip);
  return Entry(std::move(id), pkg.ContentDigest, pkg.ArchiveDigest, std::move(version));
}

}  // namespace zar::plugins::hosttest
