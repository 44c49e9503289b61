// What the plugin set suites share: packages of the real guest module under ids of the
// "zar." family, an engine with its host, and the check that a run left no stage behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "../support/plugin_package.h"
#include "app/engine.h"
#include "app/plugins/project_plugins.h"
#include "lifecycle_fixture.h"
#include "plugincontract/archive/archive.h"
#include "plugins/lifecycle/staging.h"

namespace zar::app::sets_fixture {

// A package of the guest module with the id, version and salt given, asking for the
// file search capability.
inline testing::PluginPackage setPackage(std::string_view id, std::string_view version = "1.0.0",
                                         std::string_view salt = "") {
  testing::PluginPackage p = testing::MinimalPluginPackage(plugins::lifecycle_fixture::GuestModule("package.wasm"));
  auto replace = [&](std::string from, std::string to) { p.Manifest.replace(p.Manifest.find(from), from.size(), to); };
  replace("id = \"demo.package\"", "id = \"" + std::string(id) + "\"");
  replace("version = \"1.0.0\"", "version = \"" + std::string(version) + "\"");
  p.Manifest += "\n[[requests]]\ncapability = \"project.files.find\"\n";
  if (!salt.empty()) p.Manifest += "\n# " + std::string(salt) + "\n";
  return p;
}

inline std::string contentDigestOf(const testing::PluginPackage& p) {
  return plugincontract::InventoryContentDigest(p.Inventory());
}

// No stage folder in the project's staging folder.
inline bool stagingEmpty(const std::string& root) {
  std::error_code ec;
  const std::string dir = plugins::StagingDir(root);
  if (!std::filesystem::exists(dir, ec)) return true;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_directory()) return false;
  }
  return true;
}

// The engine of the project at root, with the host it loads at open.
inline std::shared_ptr<Engine> openWithHost(const std::string& root) {
  auto engine = Engine::Open(root);
  EXPECT_TRUE(engine.has_value()) << engine.error().Message();
  if (!engine) return nullptr;
  EXPECT_TRUE((*engine)->Plugins().hostLoaded());
  return *engine;
}

}  // namespace zar::app::sets_fixture
