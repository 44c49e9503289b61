// The engine's executable-preview operations, one per thing a caller asks of a packaged
// program: the capabilities, its inspection, one artifact, a launch, a server poster,
// checkpoints read and stored, a poster the browser captured, and an extraction into the
// project. Each resolves its project path, reads the two [previews.executable] switches
// from the configuration copy at that call and takes a copy of the artifacts salt, then
// hands the work to the executable package or to the plugin-backed previews. The writes
// (extracted entries, checkpoints) commit the file index and publish its event; a
// captured poster becomes the file's thumbnail.
//
// Thread-safe: the main lock is taken only around resolution, the index commit of each
// write and the thumbnail store; inspections, plugin runs, poster jobs and checkpoint
// file writes run without it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/main_lock.h"
#include "app/executable/project_executables.h"
#include "base/context.h"
#include "base/error.h"
#include "executable/artifact.h"
#include "executable/checkpoint.h"
#include "executable/launch.h"
#include "executable/manifest.h"
#include "executable/poster.h"
#include "executable/registry.h"

namespace zar::jobs {
struct Request;
}

namespace zar::app {

class Core;
class FileIndex;
class ProjectExecutables;
class ProjectSaves;
class ThumbStores;
struct IndexEvent;
struct resolvedPath;

// An inspection with the time its steps took.
struct TracedInspect {
  InspectTimings Timings;
  executable::Manifest Manifest;
};

// A poster drawn on the server: the picture, its media type, the generator id stored
// with it and a warning for the caller (empty when there is none).
struct ExecutablePosterResult {
  std::string Data;
  std::string MediaType;
  std::string Generator;
  std::string Warning;
};

// The job request that draws the poster meta describes, for the project at root.
jobs::Request posterJobsRequest(std::string_view root, const executable::PosterMeta& meta);

class ExecutableOperations {
 public:
  ExecutableOperations(Core& core, ProjectExecutables& executables, FileIndex& index, ProjectSaves& saves,
                       ThumbStores& thumbs)
      : core_(core), executables_(executables), index_(index), saves_(saves), thumbs_(thumbs) {}
  ExecutableOperations(const ExecutableOperations&) = delete;
  ExecutableOperations& operator=(const ExecutableOperations&) = delete;

  // The built-in capabilities with the plugins' providers, players and extensions; an
  // error only for a cancelled ctx.
  Result<executable::Status> ExecutableCapabilities(const base::Context& ctx);
  // The manifest of the program at path (cached when a plugin made it).
  Result<executable::Manifest> InspectExecutable(const base::Context& ctx, std::string_view path);
  Result<TracedInspect> InspectExecutableTraced(const base::Context& ctx, std::string_view path);
  // One representation of one entry; the caller reads and closes the body.
  Result<executable::Artifact> ExecutableArtifact(const base::Context& ctx, std::string_view path,
                                                  std::string_view source_revision, std::string_view entry_id,
                                                  std::string_view representation);
  // A checked launch with the whole source read.
  Result<executable::LaunchBundle> PrepareExecutableLaunch(const base::Context& ctx, std::string_view path,
                                                           std::string_view source_revision,
                                                           std::string_view profile_id, std::string_view entry_id,
                                                           std::string_view artifacts_revision);
  // A poster drawn by a job; the preparation refuses every request today, sending
  // callers to browser capture.
  Result<ExecutablePosterResult> ExecutablePoster(const base::Context& ctx, std::string_view path,
                                                  std::string_view source_revision, std::string_view profile_id,
                                                  std::string_view entry_id, std::string_view artifacts_revision);
  // The checkpoint file at path, checked against the launch it is asked for.
  Result<executable::CheckpointEnvelope> ReadExecutableCheckpoint(const base::Context& ctx, std::string_view path,
                                                                  std::string_view source_revision,
                                                                  std::string_view profile_id,
                                                                  std::string_view entry_id,
                                                                  std::string_view artifacts_revision);
  // Checks envelope against its launch and writes it as the new file dest (missing
  // folders made), indexed with the reason "checkpoint". A failed index step leaves the
  // written file.
  Status StoreExecutableCheckpoint(const base::Context& ctx, std::string_view dest, std::string_view envelope,
                                   std::string_view source_revision, std::string_view profile_id,
                                   std::string_view entry_id, std::string_view artifacts_revision);
  // Stores a JPEG the browser captured (1 to 131,072 bytes, at most 256 pixels a side)
  // as the thumbnail of the program at path, in the store of its volume.
  Status PutExecutablePosterThumb(const base::Context& ctx, std::string_view path, std::string_view jpeg,
                                  std::string_view generator);
  // Writes one extracted entry as a new project file and returns its canonical path:
  // with unique_beside into the folder beside the program under the first free numbered
  // name (dest unused), else at dest (a dest without an extension is the folder that
  // receives the suggested name). Never replaces a file: a taken name is "destination
  // already exists: <path>".
  Result<std::string> ExtractExecutable(const base::Context& ctx, std::string_view path,
                                        std::string_view source_revision, std::string_view entry_id,
                                        std::string_view representation, std::string_view dest, bool unique_beside);

 private:
  struct prologue;
  Result<prologue> begin(const base::Context& ctx, std::string_view path);
  executable::PreviewSwitches switches() const;
  Result<executable::LaunchBundle> prepareExecutableLaunchWithPlugins(const base::Context& ctx,
                                                                      const resolvedPath& rp,
                                                                      const executable::LaunchRequest& req,
                                                                      executable::PreviewSwitches previews);
  // Both with the main lock held; ev receives the index event to publish once it is
  // released.
  Result<std::string> writeExtractedUniqueLocked(const base::Context& ctx, std::string_view folder,
                                                 std::string_view name, std::string_view data, IndexEvent& ev)
      REQUIRES(mainLock);
  Result<std::string> writeExtractedLocked(const base::Context& ctx, std::string_view path, std::string_view data,
                                           IndexEvent& ev) REQUIRES(mainLock);

  Core& core_;
  ProjectExecutables& executables_;
  FileIndex& index_;
  ProjectSaves& saves_;
  ThumbStores& thumbs_;
};

}  // namespace zar::app
