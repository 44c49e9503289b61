// The engine's side of plugin job artifacts: the host's JobCommitBackend writing through
// the engine's own write paths (an exclusive create, or a save that keeps the replaced
// content as a version), so the file index and its events stay as for any other write,
// and reading an artifact's sidecar to tell whether it holds an equal fingerprint.
// Safe from several job run tasks at once: the main lock is taken only around path
// resolution and the create; Save takes it itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "plugins/host/services.h"
#include "plugins/jobs/job_commit.h"

namespace zar::app {

class Core;
class ProjectSaves;

// The sidecar of an artifact: its folder, its name without the last extension (a
// leading dot starts none), then ".meta.json"; a path already ending so is its own.
std::string jobArtifactMetaPath(std::string_view path);
// The fingerprint member of a decoded sidecar: the three strings as stored (others
// read as empty), the parameters when an object.
plugins::jobs::JobFingerprint asJobFingerprint(const json::Value* fingerprint);
// Equal strings byte for byte and, unless both are empty, parameters of the same
// compact JSON with members sorted and numbers as doubles (1 and 1.0 alike).
bool fingerprintEqual(const plugins::jobs::JobFingerprint& a, const plugins::jobs::JobFingerprint& b);

class EngineJobCommit final : public plugins::JobCommitBackend {
 public:
  EngineJobCommit(Core& core, ProjectSaves& saves) : core_(core), saves_(saves) {}

  // "replace" (exactly) saves over an existing file; any other policy only creates, and
  // an existing entry is "destination already exists: <canonical path>". Folders are
  // never created. A read-only server refuses with "plugin.read_only_mode".
  Result<plugins::JobArtifactWriteResult> CommitJobArtifact(const base::Context& ctx,
                                                            const plugins::JobArtifactWrite& write) override;
  // Create-only writes made with this batch in their context are in place and flushed
  // when they return; their folders' flush, their index rows and their event come with
  // the batch's Commit, one for all of them.
  std::shared_ptr<plugins::JobArtifactBatch> OpenArtifactBatch() override;
  Result<bool> ArtifactExists(const base::Context& ctx, std::string_view path) override;
  Result<bool> ArtifactHolds(const base::Context& ctx, std::string_view path, std::string_view bytes) override;
  Result<bool> ArtifactFingerprintMatches(const base::Context& ctx, std::string_view path,
                                          const plugins::jobs::JobFingerprint& fingerprint) override;

 private:
  // The file an artifact path names once resolved and guarded for writing; nothing for
  // an empty path or one whose folder is not there.
  Result<std::optional<std::string>> artifactFile(std::string_view path);
  Result<plugins::JobArtifactWriteResult> commitNever(const base::Context& ctx, const std::string& path,
                                                      std::string_view data);
  Result<plugins::JobArtifactWriteResult> commitReplace(const base::Context& ctx, const std::string& path,
                                                        std::string_view data);

  Core& core_;
  ProjectSaves& saves_;
};

}  // namespace zar::app
