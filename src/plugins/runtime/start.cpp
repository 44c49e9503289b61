#include "plugins/runtime/start.h"

#include <cstdint>
#include <span>

#include "base/hash.h"
#include "base/strings.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/guest/module.h"
#include "plugincontract/manifest/manifest.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugins/runtime/supervisor.h"

namespace zar::plugins::runtime {

namespace {

Status publishRuntimeState(const RuntimeHooks& hooks, std::string_view plugin_id, std::string_view state) {
  if (!hooks.SetRuntimeState) return {};
  return hooks.SetRuntimeState(plugin_id, state);
}

}  // namespace

Result<std::string> readInventoriedModule(const std::string& archive_path, const std::string& module_path) {
  auto tampered = [&] {
    return plugincontract::FailIssue("plugin.member_tampered",
                                     "member " + base::Quote(module_path) + " does not match inventory");
  };
  std::string inventory_bytes =
      ZAR_TRY(plugincontract::ReadPackageMember(archive_path, plugincontract::kInventoryMember));
  auto inventory = plugincontract::schema::DecodeJSONDocument(inventory_bytes);
  if (!inventory) return tampered();
  const plugincontract::schema::Document* members = inventory->Get("members");
  if (!members || !members->AsList()) return tampered();
  for (const plugincontract::schema::Document& m : *members->AsList()) {
    const plugincontract::schema::Document* path = m.Get("path");
    if (!path || !path->AsText() || *path->AsText() != module_path) continue;
    const plugincontract::schema::Document* size = m.Get("bytes");
    const plugincontract::schema::Document* sha = m.Get("sha256");
    if (!size || !size->AsInt() || !sha || !sha->AsText()) return tampered();
    // Never more than the inventory says (nor the worker limit), so a grown member is
    // caught without reading all of it.
    int64_t want = *size->AsInt();
    if (want < 0 || want > static_cast<int64_t>(kMaxGuestModuleBytes)) return tampered();
    auto module = plugincontract::readZIPMemberBounded(archive_path, module_path, want);
    if (!module) {
      const auto* issue = module.error().As<plugincontract::PackageIssue>();
      if (issue && issue->Code == "plugin.inventory_invalid") return tampered();
      return Fail(module.error());
    }
    if (static_cast<int64_t>(module->size()) != want || base::Sha256Hex(*module) != *sha->AsText()) return tampered();
    return module;
  }
  return tampered();
}

uint32_t guestMemoryPages(const std::string& archive_path) {
  // The manifest was checked at installation; this reads the one member again. One that
  // cannot be read leaves the limit every guest has.
  auto text = plugincontract::readZIPMemberBounded(archive_path, plugincontract::manifest::kManifestFile,
                                                   int64_t{1} << 20);
  if (!text) return 0;
  auto manifest = plugincontract::manifest::DecodeManifestTOML(*text);
  if (!manifest) return 0;
  const plugincontract::schema::Document* runtime = manifest->Get("runtime");
  const plugincontract::schema::Document* mib = runtime ? runtime->Get("memory_mib") : nullptr;
  if (!mib || !mib->AsInt() || *mib->AsInt() < 1 || *mib->AsInt() > 256) return 0;
  return static_cast<uint32_t>(*mib->AsInt() * 16);
}

bool guestModuleRunnable(std::string_view module) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(module.data()), module.size());
  auto surface = plugincontract::guest::ScanGuestWASM(bytes);
  return surface && plugincontract::guest::ValidateGuestSurface(surface->Exports, surface->Imports).empty();
}

Status startRuntimeWorkers(const base::Context& ctx, runtimeSupervisor& supervisor, std::string_view plugin_id,
                           std::string_view content_digest, int count, const RuntimeHooks& hooks) {
  if (supervisor.workerCountFor(plugin_id, content_digest) >= count) return {};
  ZAR_CHECK(publishRuntimeState(hooks, plugin_id, "starting"));
  auto started = [&]() -> Status {
    if (!hooks.Paths) return Fail("plugin runtime: no release paths");
    RuntimePaths paths = ZAR_TRY(hooks.Paths(plugin_id, content_digest));
    if (paths.Module.empty()) return {};
    std::string module = ZAR_TRY(supervisor.readModule(paths.Archive, paths.Module));
    if (!supervisor.moduleRunnableFor(content_digest, module)) return {};
    while (supervisor.workerCountFor(plugin_id, content_digest) < count) {
      ZAR_CHECK(supervisor.startPool(ctx, plugin_id, content_digest, paths.Archive, paths.Module, count));
    }
    return {};
  }();
  if (!started) {
    (void)publishRuntimeState(hooks, plugin_id, "");
    return started;
  }
  return publishRuntimeState(hooks, plugin_id, "ready");
}

void stopRuntime(runtimeSupervisor& supervisor, std::string_view plugin_id, const RuntimeHooks& hooks) {
  supervisor.stop(plugin_id);
  if (hooks.OnDisable) hooks.OnDisable(plugin_id);
  (void)publishRuntimeState(hooks, plugin_id, "");
}

}  // namespace zar::plugins::runtime
