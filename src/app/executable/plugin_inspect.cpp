// Which provider answers an inspection or extraction of a project file, the plugin host's
// inspect and extract runs with their caches, the plugin capabilities and the package
// runtimes.
#include "app/core/core.h"
#include "app/executable/project_executables.h"
#include "base/pathutil.h"
#include "executable/filename.h"
#include "executable/player_slot.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "plugins/contrib/accept.h"
#include "plugins/contrib/package_runtimes.h"
#include "plugins/host/host.h"

namespace zar::app {

namespace pc = plugins::contrib;

namespace {

// Adds the time from its construction to its destruction to one field of timings, when
// there are timings.
class Timed {
 public:
  Timed(InspectTimings* t, std::chrono::nanoseconds InspectTimings::*field)
      : t_(t), field_(field), start_(std::chrono::steady_clock::now()) {}
  ~Timed() {
    if (t_) t_->*field_ += std::chrono::steady_clock::now() - start_;
  }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  InspectTimings* t_;
  std::chrono::nanoseconds InspectTimings::*field_;
  std::chrono::steady_clock::time_point start_;
};

// The contribution that claims path by its name alone: no head bytes and no record, so
// only the extensions of the accept rules can match and nothing of the file is read.
Result<pc::ExecutableContribution> matchByName(plugins::Host* h, std::string_view rel) {
  return pc::MatchExecutableContribution(h, rel, "", files::Record{});
}

bool sameContribution(const InspectContribution& a, const InspectContribution& b) {
  return a.PluginID == b.PluginID && a.ContentDigest == b.ContentDigest && a.ContributionID == b.ContributionID;
}

}  // namespace

InspectContribution inspectContributionOf(const pc::ExecutableContribution& c) {
  return InspectContribution{c.PluginID, c.ContentDigest, c.ContributionID, c.RuntimeProfile, c.RuntimeRoot};
}

ProjectExecutables::~ProjectExecutables() {
  std::lock_guard lk(warm_mu_);
  for (std::future<void>& f : warms_) f.wait();
}

std::shared_ptr<plugins::Host> ProjectExecutables::host() const { return host_ ? host_() : nullptr; }

executable::PreviewSwitches ProjectExecutables::previewSwitches() const {
  std::shared_ptr<const config::Config> cfg = core_.configView();
  if (!cfg) return {};
  return executable::PreviewSwitches{cfg->Previews.Executable.ExecutionEnabled,
                                     cfg->Previews.Executable.AutomaticPosters};
}

files::Record ProjectExecutables::fileRecordForExecutable(std::string_view volume, std::string_view rel) {
  files::Record bare;
  bare.Volume = volume.empty() ? std::string("home") : std::string(volume);
  bare.Path = files::FormatZarPath(volume, rel);
  bare.Name = base::Base(rel);
  bare.Extension = pc::FileExtension(rel);
  auto lk = core_.lock();
  auto st = core_.ensureVolumeIndexLocked(bare.Volume, true);
  if (!st || !*st) return bare;
  auto row = (*st)->GetVolume(bare.Volume, bare.Path);
  if (!row || !*row) return bare;
  return std::move(**row);
}

Result<CachedInspect> ProjectExecutables::tryInspectExecutablePluginCache(std::string_view root, std::string_view rel,
                                                                          InspectTimings* timings,
                                                                          const files::Record& rec) {
  std::shared_ptr<plugins::Host> h = host();
  if (!h) {
    inspectMemoDrop(rec.Path);
    return CachedInspect{};
  }
  auto c = matchByName(h.get(), rel);
  if (!c) {
    inspectMemoDrop(rec.Path);
    return CachedInspect{};
  }
  const InspectContribution want = inspectContributionOf(*c);
  if (std::optional<InspectMemoHit> hit = inspectMemoHit(root, rel, rec)) {
    if (sameContribution(hit->Contribution, want)) {
      executable::Manifest m;
      {
        Timed t(timings, &InspectTimings::Merge);
        m = refreshCachedPluginExecutableManifest(std::move(hit->Manifest), *c);
      }
      inspectMemoStore(root, rel, rec, want, m);
      return CachedInspect{std::move(m), true};
    }
    inspectMemoDrop(rec.Path);
  }
  std::optional<executable::Manifest> row;
  {
    Timed t(timings, &InspectTimings::SQLite);
    executable::PeekedSource sized{rec.Size, {}, {}};
    row = ZAR_TRY(loadCachedPluginExecutableInspect(root, sized, rec, want, rel));
  }
  if (!row) return CachedInspect{};
  executable::Manifest m;
  {
    Timed t(timings, &InspectTimings::Merge);
    m = refreshCachedPluginExecutableManifest(std::move(*row), *c);
  }
  inspectMemoStore(root, rel, rec, want, m);
  return CachedInspect{std::move(m), true};
}

Result<executable::Manifest> ProjectExecutables::inspectExecutableWithPlugins(
    const base::Context& ctx, std::string_view root, std::string_view volume, std::string_view rel,
    executable::PreviewSwitches previews, std::string_view salt, InspectTimings* timings) {
  files::Record rec;
  {
    Timed t(timings, &InspectTimings::SQLite);
    rec = fileRecordForExecutable(volume, rel);
  }
  if (host()) {
    CachedInspect cached = ZAR_TRY(tryInspectExecutablePluginCache(root, rel, timings, rec));
    if (cached.Hit) return std::move(cached.Manifest);
  }
  executable::PeekedSource peeked;
  {
    Timed t(timings, &InspectTimings::Read);
    peeked = ZAR_TRY(executable::PeekInspectSource(ctx, root, rel));
  }
  return inspectExecutablePluginWithSource(ctx, root, volume, rel, previews, salt, rec, peeked, timings);
}

Result<executable::Manifest> ProjectExecutables::inspectExecutablePluginWithSource(
    const base::Context& ctx, std::string_view root, std::string_view volume, std::string_view rel,
    executable::PreviewSwitches previews, std::string_view salt, const files::Record& rec,
    const executable::PeekedSource& peeked, InspectTimings* timings) {
  (void)volume;
  auto builtIn = [&]() -> Result<executable::Manifest> {
    Timed t(timings, &InspectTimings::Merge);
    return executable::InspectPathProject(ctx, root, core_.Root, rel, previews, salt);
  };
  if (executable::MatchProviderForPreviews(rel, peeked.Head, previews)) return builtIn();
  std::shared_ptr<plugins::Host> h = host();
  if (!h) return builtIn();
  auto c = pc::MatchExecutableContribution(h.get(), rel, peeked.Head, rec);
  if (!c) return builtIn();
  const InspectContribution key = inspectContributionOf(*c);

  std::optional<executable::Manifest> row;
  {
    Timed t(timings, &InspectTimings::SQLite);
    row = ZAR_TRY(loadCachedPluginExecutableInspect(root, peeked, rec, key, rel));
  }
  if (row) {
    executable::Manifest m;
    {
      Timed t(timings, &InspectTimings::Merge);
      m = refreshCachedPluginExecutableManifest(std::move(*row), *c);
    }
    inspectMemoStore(root, rel, rec, key, m);
    return m;
  }

  executable::Manifest fresh;
  {
    Timed t(timings, &InspectTimings::Wasm);
    fresh = ZAR_TRY(pc::PluginInspectExecutable(h.get(), ctx, peeked.Head, *c, rec));
  }
  executable::Manifest m;
  {
    Timed t(timings, &InspectTimings::Merge);
    m = mergePluginExecutableManifest(std::move(fresh), *c);
    m.Schema = std::string(executable::kManifestSchema);
    m.Source = executable::Source{std::string(rel), peeked.Size, peeked.Revision};
    m.Provider.ID = c->ProviderID();
  }
  {
    Timed t(timings, &InspectTimings::SQLite);
    ZAR_CHECK(persistCachedPluginExecutableInspect(root, rel, rec, key, peeked, m));
  }
  inspectMemoStore(root, rel, rec, key, m);
  return m;
}

namespace {

// Where an extraction goes: to the built-in path (no output), or the plugin's output
// with the source's revision.
struct ExtractRoute {
  std::optional<pc::ExecutableExtractOutput> Plugin;
  std::string Revision;
};

Result<ExtractRoute> routeExtract(ProjectExecutables& x, const std::shared_ptr<plugins::Host>& h,
                                  const base::Context& ctx, std::string_view root, std::string_view volume,
                                  executable::PreviewSwitches previews, std::string_view rel,
                                  std::string_view expected, std::string_view entry_id,
                                  std::string_view representation) {
  executable::PeekedSource peeked = ZAR_TRY(executable::PeekInspectSource(ctx, root, rel));
  if (!h || executable::MatchProviderForPreviews(rel, peeked.Head, previews)) return ExtractRoute{};
  // The caller quotes back the revision it inspected: entries of a file that changed
  // since are never handed out, whichever provider reads them.
  if (!expected.empty() && expected != peeked.Revision) {
    return Fail(executable::ProblemErr(executable::kProblemStaleSource, "source sha256 mismatch", expected));
  }
  files::Record rec = x.fileRecordForExecutable(volume, rel);
  rec.Size = peeked.Size;
  auto c = pc::MatchExecutableContribution(h.get(), rel, peeked.Head, rec);
  if (!c) return ExtractRoute{};
  pc::ExecutableExtractOutput out =
      ZAR_TRY(pc::PluginExtractExecutable(h.get(), ctx, entry_id, representation, *c, rec));
  return ExtractRoute{std::move(out), std::move(peeked.Revision)};
}

}  // namespace

Result<executable::Extracted> ProjectExecutables::extractExecutableWithPlugins(
    const base::Context& ctx, std::string_view root, std::string_view volume, executable::PreviewSwitches previews,
    std::string_view rel, std::string_view expected, std::string_view entry_id, std::string_view representation,
    std::string_view salt) {
  ExtractRoute route =
      ZAR_TRY(routeExtract(*this, host(), ctx, root, volume, previews, rel, expected, entry_id, representation));
  if (!route.Plugin) {
    return executable::ExtractToPath(ctx, root, previews, salt, rel, expected, entry_id, representation);
  }
  pc::ExecutableExtractOutput& out = *route.Plugin;
  std::string name = executable::SafeFilename(out.SuggestedFilename, executable::fallbackBaseFromEntry(entry_id),
                                              executable::mimeFallbackExt(out.MediaType));
  return executable::Extracted{std::move(out.MediaType), std::move(name), std::move(out.Bytes)};
}

Result<executable::Artifact> ProjectExecutables::artifactExecutableWithPlugins(
    const base::Context& ctx, std::string_view root, std::string_view volume, executable::PreviewSwitches previews,
    std::string_view rel, std::string_view expected, std::string_view entry_id, std::string_view representation,
    std::string_view salt) {
  ExtractRoute route =
      ZAR_TRY(routeExtract(*this, host(), ctx, root, volume, previews, rel, expected, entry_id, representation));
  if (!route.Plugin) {
    return executable::ArtifactFromPath(ctx, root, previews, salt, rel, expected, entry_id, representation);
  }
  pc::ExecutableExtractOutput& out = *route.Plugin;
  return executable::ArtifactFromExtract(route.Revision, entry_id, out.MediaType, out.SuggestedFilename,
                                         std::move(out.Bytes));
}

executable::Status ProjectExecutables::mergePluginExecutableCapabilities(executable::Status base) {
  std::shared_ptr<plugins::Host> h = host();
  if (!h) return base;
  auto occ = pc::ExecutableOccupancyCapabilities(h.get());
  if (!occ) return base;
  std::vector<executable::PlayerSlot> players;
  for (pc::ExecutablePlayerInfo& p : occ->Players) {
    executable::PlayerSlot s = std::move(p.Slot);
    if (s.PlayerPresent) {
      // A salt that cannot be drawn leaves the revision out rather than keying it badly.
      if (auto salt = ensureExecSalt()) {
        s.ArtifactsRevision =
            executable::PlayerDumpRevision(core_.Root, s.ID, p.ChecklistFiles, 0, p.MaxChecklistBytes, *salt);
      }
    }
    players.push_back(std::move(s));
  }
  return executable::MergePluginCapabilities(occ->Providers, players, occ->Extensions, std::move(base));
}

Result<plugins::PackageRuntimeSlot> ProjectExecutables::ResolvePackageRuntime(std::string_view digest) {
  std::shared_ptr<plugins::Host> h = host();
  if (!h) return Fail(plugins::PluginsNotLoaded());
  return pc::ResolvePackageRuntime(h.get(), digest);
}

}  // namespace zar::app
