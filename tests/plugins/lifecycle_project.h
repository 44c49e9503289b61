// A project with a loaded host for the suites that change a plugin's active release:
// packages of the real guest module, staging and the operator's steps, the registry on
// disk, the stored archives, the running workers (real `zar plugin-worker` children) and
// the calls the operations make into events and services.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../support/env.h"
#include "../support/plugin_package.h"
#include "../support/tempdir.h"
#include "lifecycle_fixture.h"
#include "plugins/host/hooks.h"
#include "plugins/host/host.h"
#include "plugins/host/paths.h"
#include "plugins/host/registry.h"
#include "plugins/lifecycle/enable.h"
#include "plugins/lifecycle/grants.h"
#include "plugins/lifecycle/install.h"
#include "plugins/lifecycle/stage_ops.h"
#include "plugins/runtime/supervisor.h"

namespace zar::plugins::lifecycle_project {

inline constexpr std::string_view kID = "demo.package";

using zar::testing::ScopedEnv;

// The calls into services and events, in order.
struct RecordingHooks : LifecycleHooks {
  std::vector<std::string> calls;
  std::vector<ProjectEvent> events;

  void EnqueueProjectEvent(const base::Context&, const ProjectEvent& event) override {
    calls.push_back("event " + event.Class);
    events.push_back(event);
  }
  void OnServiceSchedulerPluginEnabled(const base::Context&, std::string_view id) override {
    calls.push_back("services on " + std::string(id));
  }
  void OnServiceSchedulerPluginDisabled(const base::Context&, std::string_view id, std::string_view) override {
    calls.push_back("services off " + std::string(id));
  }
};

// The minimal package at version, with manifest lines appended; salt changes its
// content (and so its digests) without changing what it declares.
inline zar::testing::PluginPackage packageOf(std::string_view version = "1.0.0", std::string_view extra = "",
                                             std::string_view salt = "") {
  zar::testing::PluginPackage p = zar::testing::MinimalPluginPackage(lifecycle_fixture::GuestModule("package.wasm"));
  const std::string from = "version = \"1.0.0\"";
  p.Manifest.replace(p.Manifest.find(from), from.size(), "version = \"" + std::string(version) + "\"");
  p.Manifest += extra;
  if (!salt.empty()) p.Manifest += "\n# " + std::string(salt) + "\n";
  return p;
}

struct Project {
  zar::testing::TempDir dir;
  std::shared_ptr<Host> host;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  ScopedEnv worker{"ZAR_WORKER_EXE", ZAR_BIN};

  Project() {
    auto loaded = Host::Load(dir.Path());
    EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
    if (loaded) host = *loaded;
    if (host) host->SetLifecycleHooks(hooks);
  }
  ~Project() {
    if (host) host->stopRuntime(kID);
  }

  Stage stage(const zar::testing::PluginPackage& pkg) {
    auto s = PluginStage(host.get(), lifecycle_fixture::BytesReader(pkg.Zip()));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : Stage{};
  }
  // Installs the package and returns its content digest.
  std::string install(const zar::testing::PluginPackage& pkg) {
    Stage s = stage(pkg);
    auto rec = PluginInstall(host.get(), s.Token, s.ArchiveDigest, s.ContentDigest);
    EXPECT_TRUE(rec.has_value()) << rec.error().Message();
    return s.ContentDigest;
  }
  void approve(const std::string& digest) {
    auto rec = PluginApprove(host.get(), kID, digest, "", "");
    ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  }
  // Grants the release everything its manifest requests.
  void grantRequests(const std::string& digest) {
    auto archive = host->archivePathFor(digest, entry());
    ASSERT_TRUE(archive.has_value()) << archive.error().Message();
    auto grants = GrantsFromArchive(*archive);
    ASSERT_TRUE(grants.has_value()) << grants.error().Message();
    auto rec = PluginSetGrants(host.get(), kID, digest, "", *grants);
    ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  }
  void enable(const std::string& digest) {
    auto rec = PluginEnable(host.get(), kID, digest, "", true);
    ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  }

  RegistryFile registry() const {
    auto reg = loadRegistry(dir.Path());
    EXPECT_TRUE(reg.has_value()) << reg.error().Message();
    return reg ? *reg : RegistryFile{};
  }
  RegistryPlugin entry() const {
    RegistryFile reg = registry();
    for (const RegistryPlugin& p : reg.Plugins) {
      if (p.ID == kID) return p;
    }
    return RegistryPlugin{};
  }
  // Changes registry.json behind the host's back, as another writer would.
  template <class Fn>
  void edit(Fn&& fn) {
    RegistryFile reg = registry();
    fn(reg);
    auto st = saveRegistry(dir.Path(), reg);
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::string registryText() const {
    std::error_code ec;
    if (!std::filesystem::exists(RegistryPath(dir.Path()), ec)) return "";
    return zar::testing::ReadFile(RegistryPath(dir.Path()));
  }
  // The file names in the stored-archive folder, sorted.
  std::vector<std::string> storedArchives() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Dir(dir.Path()), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  bool stageExists(const Stage& s) const { return std::filesystem::exists(stageFolder(dir.Path(), s.Token)); }
  int running(std::string_view digest) const { return host->Runtime() ? host->Runtime()->workerCountFor(kID, digest) : 0; }
};

inline const RegistryRelease* releaseOf(const RegistryPlugin& e, std::string_view digest) {
  for (const RegistryRelease& r : e.Releases) {
    if (r.ContentDigest == digest) return &r;
  }
  return nullptr;
}

}  // namespace zar::plugins::lifecycle_project
