// The sidecar room: the `.meta` document beside a file or folder. Reads one target's
// sidecar with its version tag, lists which sidecars reference which targets, and keeps
// a sidecar with its target when the target moves (a check made before anything moves,
// and the move itself once the target has moved). Copies leave sidecars alone.
//
// Thread-safe: MetaFor and MetaIndex take the main lock only inside resolution and
// index access; preflightMetaSidecar and relocateMetaSidecar expect it held.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/main_lock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "doctypes/meta.h"

namespace zar::app {

class Core;
class FileIndex;

// Where a target's sidecar is and whether it is there.
struct MetaSidecarInfo {
  std::string Path;     // the sidecar path derived from the target; "" when it has none
  bool Exists = false;  // something other than a folder is at Path (links followed)
  // The sidecar's canonical path equals Path byte for byte (the target was asked for in
  // canonical form and the sidecar exists).
  bool Paired = false;

  bool operator==(const MetaSidecarInfo&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("path", &MetaSidecarInfo::Path), Field("exists", &MetaSidecarInfo::Exists),
                        Field("paired", &MetaSidecarInfo::Paired));
  }
};

// The answer of MetaFor.
struct MetaForTarget {
  std::string Target;  // the asked target in slash form
  MetaSidecarInfo Sidecar;
  std::optional<doctypes::MetaDocument> Meta;  // the parsed sidecar when it exists
  std::string Version;                         // the sidecar's version tag when it exists

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("target", &MetaForTarget::Target), Field("sidecar", &MetaForTarget::Sidecar),
                        Field("meta", &MetaForTarget::Meta, json::OmitEmpty),
                        Field("version", &MetaForTarget::Version, json::OmitEmpty));
  }
};

// The answer of MetaIndex: target -> the `.meta` documents referencing it; never null.
struct MetaIndexSnapshot {
  std::map<std::string, std::vector<std::string>> ByTarget;

  static constexpr auto JsonFields() { return json::Fields(json::Field("byTarget", &MetaIndexSnapshot::ByTarget)); }
};

class ProjectMeta {
 public:
  ProjectMeta(Core& core, FileIndex& index) : core_(core), index_(index) {}

  // The sidecar of target: where it is, whether it exists and belongs to exactly that
  // path, its content and version tag. A missing sidecar is no error.
  Result<MetaForTarget> MetaFor(const base::Context& ctx, std::string_view target);
  // Every target referenced by a `.meta` document, scanning the home volume first when
  // the project was never scanned.
  Result<MetaIndexSnapshot> MetaIndex(const base::Context& ctx);

  // ---- For the movers (mu_ held) ----
  // Refuses, touching nothing, a move whose source has a sidecar that cannot follow:
  // the destination's sidecar exists ("destination already exists") or is not writable.
  Status preflightMetaSidecar(std::string_view src, std::string_view dest) REQUIRES(mainLock);
  // Moves the source's sidecar beside the destination; the two canonical sidecar paths
  // (source first), or none when there was nothing to move.
  Result<std::vector<std::string>> relocateMetaSidecar(std::string_view src, std::string_view dest) REQUIRES(mainLock);

 private:
  // The source's sidecar on disk: its canonical path and absolute path, or nothing when
  // it has none (the shared first steps of the two movers).
  struct sourceSidecar {
    std::string canonical;
    std::string abs;
    std::string volume;
    std::string destPath;  // the destination's sidecar path, not yet resolved
  };
  Result<std::optional<sourceSidecar>> findSourceSidecarLocked(std::string_view src, std::string_view dest)
      REQUIRES(mainLock);

  Core& core_;
  // Not used while constructing: the index room is built after this one.
  FileIndex& index_;
};

// The version tag of a file state: "<mtime ns>-<size>" in double quotes.
std::string versionTag(int64_t mtime_ns, int64_t size);

}  // namespace zar::app
