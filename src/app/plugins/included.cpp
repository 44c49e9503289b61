#include "app/plugins/included.h"

#include <iostream>

#include "app/plugins/project_plugins.h"
#include "base/fsutil.h"
#include "base/logstamp.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "platform/proc.h"
#include "plugins/host/open_memo.h"
#include "plugins/lifecycle/enable.h"

namespace zar::app {

namespace {

constexpr std::string_view kReleaseMarker = "START-HERE.txt";
constexpr std::string_view kSetFolder = "plugins";

// The most recent of the events "enabled" and "disabled" in the entry's history, or "".
std::string_view lastToggle(const plugins::RegistryPlugin& entry) {
  for (auto it = entry.UpdateHistory.rbegin(); it != entry.UpdateHistory.rend(); ++it) {
    if (it->Event == "enabled" || it->Event == "disabled") return it->Event;
  }
  return {};
}

const plugins::RegistryPlugin* findEntry(const plugins::RegistryFile& reg, std::string_view id) {
  return plugins::registryEntry(reg, id);
}

}  // namespace

void writeDiagnosticLine(std::string_view line) {
  std::string out = base::LocalLogStamp();
  out.append(line);
  out.push_back('\n');
  std::cerr << out;
  std::cerr.flush();
}

Result<std::string> includedSetDirectoryFor(const std::string& exe) {
  const std::string dir = base::Dir(exe);
  const std::string folder = base::Join(dir, kSetFolder);
  auto info = base::Stat(folder);
  if (!info) {
    if (!info.error().Is(base::ErrNotExist)) return Fail(info.error());
    auto marker = base::Stat(base::Join(dir, kReleaseMarker));
    if (marker && marker->IsRegular()) return Fail("included plugins folder is missing beside the executable");
    return std::string();
  }
  if (!info->IsDir()) return Fail(Errorf("%s is not a directory", folder));
  return folder;
}

std::vector<std::string> includedSetPlacesFor(const std::string& exe) {
  const std::string dir = base::Dir(exe);
  return {base::Join(dir, kSetFolder), base::Join(dir, kReleaseMarker)};
}

Result<std::string> includedSetDirectory() {
  auto exe = ZAR_TRY(platform::SelfExecutable());
  auto real = ZAR_TRY(base::EvalSymlinks(exe));
  return includedSetDirectoryFor(real);
}

bool includedSettled(const plugins::RegistryPlugin* entry, const firstPartySetPackage& pkg) {
  if (entry == nullptr) return false;
  if (entry->DevProfile || entry->DurableState == "quarantined") return true;
  if (entry->ActiveContentDigest != pkg.ContentDigest) return false;
  return entry->Enabled || lastToggle(*entry) == "disabled";
}

IncludedPlugins::IncludedPlugins(ProjectPlugins& plugins, std::string root, DiagnosticWriter diag)
    : plugins_(plugins), root_(std::move(root)), diag_(std::move(diag)) {}

void IncludedPlugins::say(std::string_view line) const {
  if (diag_) {
    diag_(line);
  } else {
    writeDiagnosticLine(line);
  }
}

void IncludedPlugins::loadIncludedPlugins() { provisionFound(includedSetDirectory()); }

void IncludedPlugins::loadIncludedPluginsFor(const std::string& exe) { provisionFound(includedSetDirectoryFor(exe)); }

void IncludedPlugins::provisionFound(const Result<std::string>& dir) {
  if (!dir) {
    say("zar: included plugins unavailable: " + dir.error().Message());
    return;
  }
  if (dir->empty()) return;
  // Provisioning writes into the project's own folder: an open of a folder that is not
  // there must fail as it would without a set, not find the folder made by a stage.
  if (auto root = base::Stat(root_); !root || !root->IsDir()) return;
  auto progress = [this](std::string_view step, std::string_view id, int index, int total) {
    if (step != "verify" && step != "apply") return;
    say(Sprintf("zar: included plugins %s %d/%d: %s", step, index + 1, total, id));
  };
  if (auto st = provisionIncludedSet(base::Context::Background(), *dir, progress); !st) {
    say("zar: included plugins unavailable: " + st.error().Message());
  }
}

Status IncludedPlugins::provisionIncludedSet(const base::Context& ctx, const std::string& dir,
                                             const SetProgress& progress) {
  auto report = [&](std::string_view step, std::string_view id, int index, int total) {
    if (progress) progress(step, id, index, total);
  };
  const FirstPartySet index = ZAR_TRY(readFirstPartySetIndex(dir));
  const plugins::RegistryFile before = plugins_.PluginRegistry();

  // The quick pass: only the archives' file information, so that an unchanged set costs
  // no hashing at all.
  bool work = false;
  for (const firstPartySetPackage& pkg : index.Packages) {
    auto info = base::Lstat(base::Join(dir, pkg.File));
    if (!info) return Fail(Errorf("archive %s: %w", pkg.File, info.error()));
    if (!info->IsRegular()) return Fail(Errorf("archive %s must be a regular file", pkg.File));
    if (!includedSettled(findEntry(before, pkg.ID), pkg)) {
      work = true;
      break;
    }
  }
  if (!work) return {};
  // Every lifecycle step below saves the registry, and each save would rewrite the
  // memo of the registry's check; only the last one serves the next open.
  plugins::MemoBatch memos;

  const FirstPartySet set = ZAR_TRY(readFirstPartySet(dir));
  SetStages stages(root_);
  std::vector<prepared> ready;

  const int count = static_cast<int>(set.Packages.size());
  for (int i = 0; i < count; ++i) {
    const firstPartySetPackage& pkg = set.Packages[static_cast<size_t>(i)];
    if (ctx.Done()) return ctx.Err();
    const plugins::RegistryPlugin* entry = findEntry(before, pkg.ID);
    if (includedSettled(entry, pkg)) continue;
    report("verify", pkg.ID, i, count);
    const std::string path = base::Join(dir, pkg.File);
    auto requests = plugins::GrantsFromArchive(path);
    if (!requests) return Fail(Errorf("%s: read requests: %w", pkg.ID, requests.error()));
    prepared p{pkg, false, {}, std::move(*requests)};
    if (entry == nullptr || entry->ActiveContentDigest != pkg.ContentDigest) {
      SetArchiveStage s = stageSetArchive(plugins_, path);
      if (!s.Stage) return Fail(Errorf("%s: %w", pkg.ID, s.Stage.error()));
      stages.Add(s.Stage->Token);
      p.Staged = true;
      p.Stage = std::move(*s.Stage);
      ready.push_back(std::move(p));
      if (!s.Closed) return Fail(s.Closed.error());
      ZAR_CHECK(stageMatchesSet(ready.back().Stage, pkg));
    } else {
      ready.push_back(std::move(p));
    }
  }

  std::vector<Error> failures;
  const int staged = static_cast<int>(ready.size());
  for (int k = 0; k < staged; ++k) {
    const prepared& p = ready[static_cast<size_t>(k)];
    if (ctx.Done()) return ctx.Err();
    report("apply", p.Package.ID, k, staged);
    if (auto st = activateIncluded(p, findEntry(before, p.Package.ID)); !st) {
      failures.push_back(Errorf("%s: %w", p.Package.ID, st.error()));
    }
  }
  report("complete", "", staged, staged);
  if (!failures.empty()) return Fail(Join(std::move(failures)));
  return {};
}

Status IncludedPlugins::activateIncluded(const prepared& item, const plugins::RegistryPlugin* entry) {
  const firstPartySetPackage& pkg = item.Package;
  if (entry != nullptr && entry->ActiveContentDigest != pkg.ContentDigest) {
    ZAR_CHECK(plugins_.PluginUpdate(pkg.ID, item.Stage.Token, item.Stage.ArchiveDigest, item.Stage.ContentDigest,
                                    kIncludedActor, true));
  } else if (entry == nullptr) {
    ZAR_CHECK(plugins_.PluginInstall(item.Stage.Token, item.Stage.ArchiveDigest, item.Stage.ContentDigest));
  }
  plugins::RegistryFile fresh = plugins_.PluginRegistry();
  const plugins::RegistryPlugin* now = findEntry(fresh, pkg.ID);
  if (now == nullptr) return Fail("installed Plugin is missing from project registry");
  if (now->DurableState == "quarantined") return {};
  if (now->DurableState.empty() || now->DurableState == "installed-disabled") {
    ZAR_CHECK(plugins_.PluginApprove(pkg.ID, pkg.ContentDigest, kIncludedActor, kIncludedApprovalNote));
  }
  // The operator's grants of the release they were given for survive an update;
  // otherwise the release gets what its manifest asks for.
  std::vector<plugins::Grant> grants;
  if (entry != nullptr && entry->Grants && entry->Grants->ContentDigest == entry->ActiveContentDigest) {
    for (const plugins::RegistryGrant& g : entry->Grants->Grants) {
      grants.push_back(plugins::Grant{g.Capability, plugins::cloneAnyMap(g.Scope)});
    }
  } else {
    grants = item.Requests;
  }
  if (!now->Grants || now->Grants->ContentDigest != pkg.ContentDigest) {
    ZAR_CHECK(plugins_.PluginSetGrants(pkg.ID, pkg.ContentDigest, kIncludedActor, grants));
  }
  if (entry != nullptr && lastToggle(*entry) == "disabled") return {};
  // The set is part of the program the user chose to run, not code fetched for the
  // project, so it is enabled whoever signed it; staging has already refused a package
  // whose signature does not verify. The host's own enable: Open loads the document types right after provisioning.
  auto enabled = plugins::PluginEnable(plugins_.host().get(), pkg.ID, pkg.ContentDigest, kIncludedActor, true);
  if (!enabled) return Fail(enabled.error());
  return {};
}

}  // namespace zar::app
