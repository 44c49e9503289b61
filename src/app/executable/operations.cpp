#include "app/executable/operations.h"

#include <functional>
#include <utility>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/executable/project_executables.h"
#include "app/index/file_index.h"
#include "app/save/project_saves.h"
#include "app/thumbs/project_thumbs.h"
#include "app/thumbs/thumb_stores.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "executable/filename.h"
#include "executable/inspect.h"
#include "files/index/errors.h"
#include "files/index/kinds.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "jobs/runner.h"
#include "thumbs/render.h"
#include "thumbs/store.h"

namespace zar::app {

namespace {

// More numbered names than this beside one program means something else is wrong.
constexpr int kUniqueNameTries = 10000;

constexpr std::string_view kPosterKilledWorker = "executable-poster-killed-worker";

// Runs its action on every way out of the scope that holds it.
class posterReleaseOnExit {
 public:
  explicit posterReleaseOnExit(std::function<void()> f) : f_(std::move(f)) {}
  ~posterReleaseOnExit() {
    if (f_) f_();
  }
  posterReleaseOnExit(const posterReleaseOnExit&) = delete;
  posterReleaseOnExit& operator=(const posterReleaseOnExit&) = delete;

 private:
  std::function<void()> f_;
};

// Whether the last segment of a destination (in slash form) names a file: it holds a
// dot.
bool extractDestNamesFile(std::string_view dest) {
  return files::LastSegment(base::TrimSpace(dest)).find('.') != std::string::npos;
}

}  // namespace

// What every operation with a path starts from.
struct ExecutableOperations::prologue {
  resolvedPath rp;
  std::string salt;
  executable::PreviewSwitches previews;
};

jobs::Request posterJobsRequest(std::string_view root, const executable::PosterMeta& meta) {
  jobs::Request req;
  req.Kind = std::string(jobs::kDrawExecutablePoster);
  req.Root = std::string(root);
  req.SpoolPath = meta.SpoolPath;
  req.SourceSHA256 = meta.SourceSHA256;
  req.SourceSize = meta.SourceSize;
  req.SpoolRoles = meta.Roles;
  req.ProviderID = meta.ProviderID;
  req.ProviderVersion = meta.ProviderVersion;
  req.ProfileID = meta.ProfileID;
  req.EntryID = meta.EntryID;
  req.EngineID = meta.EngineID;
  req.EngineBuild = meta.EngineBuild;
  req.WrapperBuild = meta.WrapperBuild;
  req.ArtifactsRevision = meta.ArtifactsRevision;
  req.PosterAlgorithm = meta.PosterAlgorithm;
  req.PosterEncoder = meta.PosterEncoder;
  req.PosterBackend = meta.PosterBackend;
  req.ROMFingerprints = meta.ROMFingerprints;
  req.MaxEdge = meta.MaxEdge;
  req.VirtualBudgetUS = meta.VirtualBudgetUS;
  req.HostBudgetMS = meta.HostBudgetMS;
  return req;
}

executable::PreviewSwitches ExecutableOperations::switches() const {
  const config::PreviewsExecutable& x = core_.configView()->Previews.Executable;
  return executable::PreviewSwitches{x.ExecutionEnabled, x.AutomaticPosters};
}

Result<ExecutableOperations::prologue> ExecutableOperations::begin(const base::Context& ctx, std::string_view path) {
  ZAR_CHECK(ctx.Err());
  prologue p;
  p.rp = ZAR_TRY(core_.resolveIO(path));
  p.salt = ZAR_TRY(executables_.ensureExecSalt());
  p.previews = switches();
  return p;
}

Result<executable::Status> ExecutableOperations::ExecutableCapabilities(const base::Context& ctx) {
  ZAR_CHECK(ctx.Err());
  const executable::PreviewSwitches sw = switches();
  // The built-in capabilities do not depend on the salt; only the plugins' players do,
  // and their merge takes its own copy.
  executable::Status base = executable::Capabilities(core_.Root, sw.ExecutionEnabled, sw.AutomaticPosters, "");
  return executables_.mergePluginExecutableCapabilities(std::move(base));
}

Result<executable::Manifest> ExecutableOperations::InspectExecutable(const base::Context& ctx,
                                                                     std::string_view path) {
  TracedInspect traced = ZAR_TRY(InspectExecutableTraced(ctx, path));
  return std::move(traced.Manifest);
}

Result<TracedInspect> ExecutableOperations::InspectExecutableTraced(const base::Context& ctx,
                                                                    std::string_view path) {
  resolvedPath rp = ZAR_TRY(core_.resolveIO(path));
  std::string salt = ZAR_TRY(executables_.ensureExecSalt());
  TracedInspect out;
  out.Manifest = ZAR_TRY(
      executables_.inspectExecutableWithPlugins(ctx, rp.root, rp.volume, rp.rel, switches(), salt, &out.Timings));
  return out;
}

Result<executable::Artifact> ExecutableOperations::ExecutableArtifact(const base::Context& ctx, std::string_view path,
                                                                      std::string_view source_revision,
                                                                      std::string_view entry_id,
                                                                      std::string_view representation) {
  prologue p = ZAR_TRY(begin(ctx, path));
  return executables_.artifactExecutableWithPlugins(ctx, p.rp.root, p.rp.volume, p.previews, p.rp.rel,
                                                    source_revision, entry_id, representation, p.salt);
}

Result<executable::LaunchBundle> ExecutableOperations::PrepareExecutableLaunch(
    const base::Context& ctx, std::string_view path, std::string_view source_revision, std::string_view profile_id,
    std::string_view entry_id, std::string_view artifacts_revision) {
  prologue p = ZAR_TRY(begin(ctx, path));
  executable::LaunchRequest req{p.rp.rel,
                                std::string(source_revision),
                                std::string(profile_id),
                                std::string(entry_id),
                                std::string(artifacts_revision),
                                p.salt};
  return prepareExecutableLaunchWithPlugins(ctx, p.rp, req, p.previews);
}

Result<executable::LaunchBundle> ExecutableOperations::prepareExecutableLaunchWithPlugins(
    const base::Context& ctx, const resolvedPath& rp, const executable::LaunchRequest& req,
    executable::PreviewSwitches previews) {
  // Only the head chooses the road; the launch preparation hashes the file itself.
  executable::PeekedSource peeked = ZAR_TRY(executable::PeekInspectHead(ctx, rp.root, rp.rel));
  if (executable::MatchProviderForPreviews(rp.rel, peeked.Head, previews)) {
    return executable::PrepareLaunchProject(ctx, rp.root, core_.Root, previews, req);
  }
  executable::Manifest m = ZAR_TRY(executables_.inspectExecutableWithPlugins(ctx, rp.root, rp.volume, rp.rel,
                                                                              previews, req.ArtifactsSalt, nullptr));
  return executable::PrepareLaunchFromManifestProject(ctx, rp.root, core_.Root, previews, req, m);
}

Result<ExecutablePosterResult> ExecutableOperations::ExecutablePoster(const base::Context& ctx, std::string_view path,
                                                                      std::string_view source_revision,
                                                                      std::string_view profile_id,
                                                                      std::string_view entry_id,
                                                                      std::string_view artifacts_revision) {
  prologue p = ZAR_TRY(begin(ctx, path));
  executable::PosterRequest req{p.rp.rel, std::string(source_revision), std::string(profile_id),
                                std::string(entry_id), std::string(artifacts_revision)};
  executable::PreparedPoster prepared = ZAR_TRY(executable::PreparePoster(ctx, p.rp.root, p.previews, p.salt, req));
  posterReleaseOnExit release(std::move(prepared.Release));
  Result<jobs::Result> drawn = core_.runner()->Run(ctx, posterJobsRequest(core_.Root, prepared.Meta));
  if (!drawn) {
    if (drawn.error().Is(jobs::ErrWorkerLost)) return Fail(thumbs::Refuse(thumbs::FailMessage(kPosterKilledWorker)));
    return Fail(drawn.error());
  }
  return ExecutablePosterResult{std::move(drawn->Data), std::move(drawn->Type),
                                executable::PosterGeneratorID(prepared.Meta), ""};
}

Result<executable::CheckpointEnvelope> ExecutableOperations::ReadExecutableCheckpoint(
    const base::Context& ctx, std::string_view path, std::string_view source_revision, std::string_view profile_id,
    std::string_view entry_id, std::string_view artifacts_revision) {
  prologue p = ZAR_TRY(begin(ctx, path));
  executable::CheckpointContext c{p.rp.rel, std::string(source_revision), std::string(profile_id),
                                  std::string(entry_id), std::string(artifacts_revision)};
  return executable::ReadCheckpointProject(ctx, p.rp.root, p.previews, p.salt, c);
}

Status ExecutableOperations::StoreExecutableCheckpoint(const base::Context& ctx, std::string_view dest,
                                                       std::string_view envelope, std::string_view source_revision,
                                                       std::string_view profile_id, std::string_view entry_id,
                                                       std::string_view artifacts_revision) {
  ZAR_CHECK(ctx.Err());
  const std::string clean = files::MustSlash(dest);
  if (clean.empty()) return Fail(files::ErrProjectRoot);
  // Resolution with the refusals of every write (virtual and offline volumes), then the
  // missing folders above the checkpoint.
  resolvedPath rp;
  {
    auto lk = core_.lock();
    rp = ZAR_TRY(core_.ensureWritableParentLocked(clean));
  }
  if (rp.rel.empty()) return Fail(files::ErrProjectRoot);
  ZAR_CHECK(files::ValidName(files::LastSegment(rp.rel)));
  const std::string salt = ZAR_TRY(executables_.ensureExecSalt());
  executable::CheckpointStoreRequest req{std::string(dest),          envelope,
                                         std::string(source_revision), std::string(profile_id),
                                         std::string(entry_id),        std::string(artifacts_revision),
                                         salt};
  ZAR_CHECK(executable::StoreCheckpointProject(ctx, rp.root, rp.rel, switches(), req));

  IndexEvent ev;
  {
    auto lk = core_.lock();
    ZAR_CHECK(index_.applyLocked(ctx, {rp.canonical}));
    std::shared_ptr<files::Store> st = ZAR_TRY(core_.ensureStore(true));
    ev = ZAR_TRY(core_.commitIndex(*st, {rp.canonical}, "checkpoint"));
  }
  if (!ev.Reason.empty()) core_.events().publish(ev);
  return {};
}

Status ExecutableOperations::PutExecutablePosterThumb(const base::Context& ctx, std::string_view path,
                                                      std::string_view jpeg, std::string_view generator) {
  ZAR_CHECK(ctx.Err());
  if (Status valid = thumbs::ValidateExecutablePosterGenerator(generator); !valid) {
    return Fail(thumbs::Refuse(valid.error().Message()));
  }
  resolvedPath rp = ZAR_TRY(core_.resolveIO(path));
  if (jpeg.empty() || jpeg.size() > kMaxPaintedBytes) return Fail(ErrNotJPEGThumb);
  base::FileInfo info = ZAR_TRY(files::LstatFound(rp.abs));
  if (info.IsDir()) return Fail(files::ErrIsDirectory);
  // The table of executable-preview names knows only the program kinds the card
  // renderer draws; every program a provider claims takes a captured poster too.
  if (!files::IsExecutablePreview(rp.rel)) {
    ExecutablePreviewCandidate claimed = ZAR_TRY(executables_.ExecutablePreviewCandidateForFile(ctx, rp.canonical));
    if (!claimed.Eligible) return Fail(thumbs::Refuse("not an executable preview file"));
  }
  ZAR_CHECK(checkPaintedJPEG(jpeg));

  thumbs::Entry en;
  en.Path = rp.canonical;
  en.Edge = kMaxPaintedEdge;
  en.Mtime = base::FormatRfc3339Nano(base::Time::FromUnixNano(info.mtime_ns));
  en.Size = info.size;
  en.Generator = std::string(generator);
  auto lk = core_.lock();
  std::shared_ptr<thumbs::Store> st = ZAR_TRY(thumbs_.ensureForVolumeLocked(rp.volume));
  return st->Put(jpeg, "image/jpeg", std::move(en));
}

Result<std::string> ExecutableOperations::ExtractExecutable(const base::Context& ctx, std::string_view path,
                                                            std::string_view source_revision,
                                                            std::string_view entry_id,
                                                            std::string_view representation, std::string_view dest,
                                                            bool unique_beside) {
  prologue p = ZAR_TRY(begin(ctx, path));
  executable::Extracted got = ZAR_TRY(executables_.extractExecutableWithPlugins(
      ctx, p.rp.root, p.rp.volume, p.previews, p.rp.rel, source_revision, entry_id, representation, p.salt));

  // The event goes out once the main lock is released: the plugins' project events
  // follow it.
  IndexEvent ev;
  Result<std::string> wrote = [&]() -> Result<std::string> {
    auto lk = core_.lock();
    if (unique_beside) {
      const std::string folder = files::FormatZarPath(p.rp.volume, executable::UniqueBesideDir(p.rp.rel));
      std::string name = executable::SanitizeImportedName(got.Filename);
      if (name == "extracted" && !got.Filename.empty()) name = got.Filename;
      return writeExtractedUniqueLocked(ctx, folder, name, got.Data, ev);
    }
    // "." and "/" name the root as surely as "" does.
    const std::string clean = files::MustSlash(dest);
    if (clean.empty()) return Fail(files::ErrProjectRoot);
    const std::string target = extractDestNamesFile(clean)
                                   ? executable::DestWithSuggestedFilename(clean, "")
                                   : executable::DestWithSuggestedFilename(clean, got.Filename);
    if (files::MustSlash(target).empty()) return Fail(files::ErrProjectRoot);
    resolvedPath rp = ZAR_TRY(core_.ensureWritableParentLocked(target));
    if (rp.rel.empty()) return Fail(files::ErrProjectRoot);
    ZAR_CHECK(files::ValidName(files::LastSegment(rp.rel)));
    return writeExtractedLocked(ctx, rp.canonical, got.Data, ev);
  }();
  if (!ev.Reason.empty()) core_.events().publish(ev);
  return wrote;
}

Result<std::string> ExecutableOperations::writeExtractedUniqueLocked(const base::Context& ctx,
                                                                     std::string_view folder, std::string_view name,
                                                                     std::string_view data, IndexEvent& ev) {
  auto pathOf = [&](const std::string& candidate) {
    return folder.empty() ? candidate : std::string(folder) + "/" + candidate;
  };
  // Every candidate lies in one folder, resolved once: a taken name costs one look at
  // the disk. The write still refuses a name taken since.
  std::string folder_abs;
  for (int i = 0; i < kUniqueNameTries; i++) {
    ZAR_CHECK(ctx.Err());
    const std::string candidate = executable::NumberedFilename(name, i);
    ZAR_CHECK(files::ValidName(candidate));
    const std::string path = pathOf(candidate);
    if (folder_abs.empty()) {
      resolvedPath rp = ZAR_TRY(core_.ensureWritableParentLocked(path));
      folder_abs = base::Dir(ZAR_TRY(files::WritableZarPath(rp.root, rp.volume, rp.rel)));
    }
    if (base::Lstat(base::Join(folder_abs, candidate))) continue;
    Result<std::string> wrote = writeExtractedLocked(ctx, path, data, ev);
    if (wrote || !wrote.error().Is(ErrDestinationExists)) return wrote;
  }
  return Fail(Errorf("%w: too many unique names", ErrDestinationExists));
}

Result<std::string> ExecutableOperations::writeExtractedLocked(const base::Context& ctx, std::string_view path,
                                                               std::string_view data, IndexEvent& ev) {
  ZAR_CHECK(ctx.Err());
  resolvedPath rp = ZAR_TRY(core_.ensureWritableParentLocked(path));
  const std::string abs = ZAR_TRY(files::WritableZarPath(rp.root, rp.volume, rp.rel));
  // A taken name is answered before any marker or temporary is made: the unique-name
  // loop meets many of them.
  if (Result<base::FileInfo> there = base::Lstat(abs); there) {
    return Fail(Errorf("%w: %s", ErrDestinationExists, rp.canonical));
  } else if (!there.error().Is(base::ErrNotExist)) {
    return Fail(there.error());
  }
  ev = ZAR_TRY(saves_.writeConvertedLocked(ctx, rp, abs, data, rp.canonical, "extract"));
  return rp.canonical;
}

}  // namespace zar::app
