// Launch preparation: before a browser may run a packaged program, the launch it asked
// for is checked (execution switched on, a known profile, the entry the profile needs,
// neither source nor artifacts changed) and the whole source is read within its limit,
// giving the LaunchBundle that the bundle format sends. Also the rules of launch
// profiles and engines and the ProfileUnavailable error. Stateless; a failed
// preparation writes nothing and drops the bytes it read. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "executable/inspect.h"
#include "executable/manifest.h"
#include "executable/registry.h"

namespace zar::executable {

// What a caller asks to launch.
struct LaunchRequest {
  std::string Rel;             // the program file, relative to its volume root
  std::string SourceRevision;  // the SHA-256 the browser last saw; may be empty
  std::string ProfileID;
  std::string EntryID;
  std::string ArtifactsRevision;  // the artifacts revision the browser last saw; may be empty
  std::string ArtifactsSalt;
};

// One extra input file of a launch.
struct LaunchRoleBytes {
  std::string Role;
  int64_t Size = 0;
  std::string SHA256;  // lower-case hex of Bytes
  std::string Bytes;
};

// A prepared launch. It owns the whole source and the role bytes until it is written.
struct LaunchBundle {
  std::string Provider;
  std::string Engine;
  std::string Profile;
  std::string Input;
  std::string SourceSHA256;
  std::string ArtifactsRevision;
  std::string EntryID;
  std::string Source;
  std::vector<LaunchRoleBytes> Roles;
};

// A profile that cannot run yet: not a Problem; the missing items travel with it (found
// with err.As<ProfileUnavailable>()).
struct ProfileUnavailable {
  std::string ProfileID;
  std::vector<std::string> Missing;
  std::string SourceRevision;
  std::string Message() const {
    return ProfileID.empty() ? std::string("profile unavailable") : "profile unavailable: " + ProfileID;
  }
};

// The source of a launch: the facts the reader saw and every byte.
struct LaunchSource {
  InspectSource Facts;
  std::string Bytes;
};

// A file a built-in provider handles.
Result<LaunchBundle> PrepareLaunchProject(const base::Context& ctx, std::string_view root,
                                          std::string_view project_root, PreviewSwitches previews,
                                          const LaunchRequest& req);
// A file a plugin provider inspected, with that manifest; its occupancy may bound the
// source (metadata.occupancy.maxSourceBytes).
Result<LaunchBundle> PrepareLaunchFromManifestProject(const base::Context& ctx, std::string_view root,
                                                      std::string_view project_root, PreviewSwitches previews,
                                                      const LaunchRequest& req, const Manifest& m);
// The shared core once the source is read; takes the bytes into the bundle.
Result<LaunchBundle> prepareLaunchFromManifest(const base::Context& ctx, std::string_view root,
                                               std::string_view project_root, PreviewSwitches previews,
                                               const LaunchRequest& req, const Manifest& m, const InspectSource& facts,
                                               std::string bytes);
// The entry rules of a profile: "source" takes no entry, "entry" needs one, and a named
// entry must exist and list the profile in its "run" action.
zar::Status validateLaunchEntry(std::string_view entry_id, std::string_view source_revision, const Manifest& m,
                                const LaunchProfile& p);
// The artifacts revision a launch of the profile carries: its own when not blank, else
// "opaque:<engine>" for the four known engines; other engines need their own.
Result<std::string> currentArtifactsRevision(std::string_view artifact_root, PreviewSwitches previews,
                                             std::string_view salt, const LaunchProfile& p);
// Whether a profile of an unknown engine is blocked, and by which missing items.
std::pair<bool, std::vector<std::string>> profileLaunchBlocked(const LaunchProfile& p);
// Reads the whole source within its limit (the matching built-in provider's, lowered by
// a positive max_source_bytes, else 64 MiB), refusing a changed or oversized file.
Result<LaunchSource> readSourceForLaunch(const base::Context& ctx, std::string_view root, std::string_view rel,
                                         std::string_view source_revision, int64_t max_source_bytes);

// Tests only: runs between the hash and the whole read of readSourceForLaunch, so a test
// can change the file there. Set it while no launch is prepared.
void setLaunchReadHookForTest(std::function<void()> hook);

}  // namespace zar::executable
