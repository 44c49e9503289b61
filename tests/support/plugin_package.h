// A plugin package for tests: a manifest, its other members, and the inventory that
// lists every member with its real size and SHA-256, written as an extracted tree or as
// a ".vizediraz" ZIP through the fixture ZIP writer. Tests start from MinimalPluginPackage
// and change what they need: members added after building the inventory, or files
// written beside it, are what a tampered package looks like. Header-only; one package
// belongs to one test.
#pragma once

#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include "../support/tempdir.h"
#include "../support/zipwriter.h"
#include "base/hash.h"

namespace zar::testing {

inline constexpr std::string_view kPackageIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M2 2h20v20H2z"/></svg>)";

// A manifest that keeps every schema and cross-member rule, naming icon.svg, LICENSE and
// the guest module plugin.wasm.
inline constexpr std::string_view kPackageManifest = R"(schema = "zar.plugin/v1"
id = "demo.package"
name = "Package"
version = "1.0.0"
icon = "icon.svg"
tagline = "A package"
description = "A package."

[publisher]
name = "Demo"

[license]
expression = "MIT"
files = ["LICENSE"]

[compatibility]
zar = ">=1.0"

[runtime]
abi = "zar:plugin/v1.0"
module = "plugin.wasm"
)";

struct PluginPackage {
  std::string Manifest;  // "zar-plugin.toml"
  // Every member other than the manifest and the inventory, in inventory order.
  std::vector<std::pair<std::string, std::string>> Members;
  // Files of the tree that the inventory does not list (signature files, strays).
  std::vector<std::pair<std::string, std::string>> Unlisted;
  // When set, written as "META-INF/inventory.json" in place of InventoryJSON().
  std::optional<std::string> InventoryOverride;

  // Replaces the member at path, or appends it.
  void Set(std::string path, std::string bytes) {
    for (auto& m : Members) {
      if (m.first == path) {
        m.second = std::move(bytes);
        return;
      }
    }
    Members.emplace_back(std::move(path), std::move(bytes));
  }

  // The inventory document: the manifest first, then the members, each with its size
  // and digest.
  std::string InventoryJSON() const {
    std::string out = "{\"schema\":\"zar.plugin.inventory/v1\",\"members\":[";
    auto add = [&out](std::string_view path, std::string_view bytes, bool first) {
      if (!first) out += ",";
      out += "{\"path\":\"" + std::string(path) + "\",\"bytes\":" + std::to_string(bytes.size()) +
             ",\"sha256\":\"" + base::Sha256Hex(bytes) + "\"}";
    };
    add("zar-plugin.toml", Manifest, true);
    for (const auto& [path, bytes] : Members) add(path, bytes, false);
    return out + "]}";
  }

  std::string Inventory() const { return InventoryOverride ? *InventoryOverride : InventoryJSON(); }

  // Every file of the package by its path: manifest, inventory, members, unlisted files.
  std::vector<std::pair<std::string, std::string>> Files() const {
    std::vector<std::pair<std::string, std::string>> files{{"zar-plugin.toml", Manifest},
                                                           {"META-INF/inventory.json", Inventory()}};
    files.insert(files.end(), Members.begin(), Members.end());
    files.insert(files.end(), Unlisted.begin(), Unlisted.end());
    return files;
  }

  // The extracted tree below dir (absolute).
  void WriteTree(const std::string& dir) const {
    for (const auto& [path, bytes] : Files()) WriteFile(dir + "/" + path, bytes);
  }

  // The package as a ZIP archive of stored members.
  std::string Zip() const {
    ZipWriter zip;
    for (const auto& [path, bytes] : Files()) zip.Add(path, bytes);
    return zip.Finish();
  }
};

// The smallest acceptable package around the guest module bytes.
inline PluginPackage MinimalPluginPackage(std::string module) {
  PluginPackage p;
  p.Manifest = std::string(kPackageManifest);
  p.Members = {{"icon.svg", std::string(kPackageIcon)}, {"LICENSE", "MIT License\n"}, {"plugin.wasm", std::move(module)}};
  return p;
}

}  // namespace zar::testing
