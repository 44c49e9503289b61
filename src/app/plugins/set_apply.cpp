// Applying a first-party set to a project: the conservative road of `plugin rollout`.
#include "app/plugins/project_plugins.h"
#include "app/plugins/sets.h"
#include "base/pathutil.h"
#include "plugins/lifecycle/staging.h"

namespace zar::app {

namespace {

struct stagedPackage {
  const firstPartySetPackage* Package;
  plugins::Stage Stage;
};

}  // namespace

std::pair<FirstPartySetResult, Status> PluginApplyFirstPartySet(ProjectPlugins& plugins, const std::string& root,
                                                                const base::Context& ctx, const std::string& dir,
                                                                const SetProgress& progress) {
  FirstPartySetResult result;
  auto report = [&](std::string_view step, std::string_view id, int index, int total) {
    if (progress) progress(step, id, index, total);
  };
  if (!plugins.hostLoaded()) return {std::move(result), Fail("plugins are not available")};
  auto set = readFirstPartySet(dir);
  if (!set) return {std::move(result), Fail(set.error())};
  result.Total = static_cast<int64_t>(set->Packages.size());

  SetStages stages(root);
  std::vector<stagedPackage> staged;
  auto fail = [&](Error e) { return std::pair<FirstPartySetResult, Status>{result, Fail(std::move(e))}; };

  const int count = static_cast<int>(set->Packages.size());
  for (int i = 0; i < count; ++i) {
    const firstPartySetPackage& pkg = set->Packages[static_cast<size_t>(i)];
    if (auto st = ctx.Err(); !st) return fail(st.error());
    report("verify", pkg.ID, i, count);
    SetArchiveStage s = stageSetArchive(plugins, base::Join(dir, pkg.File));
    if (!s.Opened) return fail(Errorf("open %s: %w", pkg.File, s.Stage.error()));
    if (!s.Stage) return fail(Errorf("stage %s: %w", pkg.File, s.Stage.error()));
    stages.Add(s.Stage->Token);
    staged.push_back(stagedPackage{&pkg, std::move(*s.Stage)});
    if (!s.Closed) return fail(Errorf("close %s: %w", pkg.File, s.Closed.error()));
    if (auto st = stageMatchesSet(staged.back().Stage, pkg); !st) return fail(st.error());
  }

  const int applied = static_cast<int>(staged.size());
  for (int k = 0; k < applied; ++k) {
    const stagedPackage& s = staged[static_cast<size_t>(k)];
    const firstPartySetPackage& pkg = *s.Package;
    if (auto st = ctx.Err(); !st) return fail(st.error());
    report("apply", pkg.ID, k, applied);
    FirstPartySetItem item{pkg.ID, pkg.Version, pkg.ContentDigest, pkg.File, {}, "", "", ""};
    for (const auto& request : s.Stage.Report.RequestedCapabilities)
      item.RequestedCapabilities.push_back(request.Capability);
    const plugins::RegistryFile reg = plugins.PluginRegistry();
    if (const plugins::RegistryPlugin* entry = plugins::registryEntry(reg, pkg.ID)) {
      item.ActiveDigest = entry->ActiveContentDigest;
      item.State = entry->DurableState;
      if (entry->ActiveContentDigest == pkg.ContentDigest) {
        if (entry->DurableState == "quarantined") {
          item.NextAction = "resolve-quarantine";
        } else if (!entry->Enabled) {
          item.NextAction = "review-enable";
        }
        result.Current.push_back(std::move(item));
      } else {
        item.NextAction = "review-update";
        result.Updates.push_back(std::move(item));
      }
      continue;
    }
    auto rec = plugins.PluginInstall(s.Stage.Token, s.Stage.ArchiveDigest, s.Stage.ContentDigest);
    if (!rec) return fail(Errorf("install %s: %w", pkg.ID, rec.error()));
    item.ActiveDigest = rec->ContentDigest;
    item.State = rec->DurableState;
    item.NextAction = "review-enable";
    result.Installed.push_back(std::move(item));
  }
  report("complete", "", applied, applied);
  return {std::move(result), {}};
}

}  // namespace zar::app
