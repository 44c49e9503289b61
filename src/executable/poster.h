// Posters: the still picture that stands for a packaged program in listings. Posters
// are captured by the browser player; what the server keeps is the generator id stored
// with every poster thumbnail, a preparation that always sends the caller to browser
// capture, and the worker's draw step, which checks its spool and then reports that
// no poster engine exists. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "executable/registry.h"
#include "executable/spool.h"

namespace zar::executable {

// One poster draw, as the job request carries it.
struct PosterMeta {
  std::string SpoolPath;  // absolute
  std::string SourceSHA256;
  int64_t SourceSize = 0;
  std::vector<SpoolRole> Roles;
  std::string ProviderID;
  std::string ProviderVersion;
  std::string ProfileID;
  std::string EntryID;
  std::string EngineID;
  std::string EngineBuild;
  std::string WrapperBuild;
  std::string ArtifactsRevision;
  std::string PosterAlgorithm;  // "poster-v1" when empty
  std::string PosterEncoder;    // "jpeg" when empty
  std::string PosterBackend;    // "stub" when empty
  std::string ROMFingerprints;
  int64_t MaxEdge = 0;
  int64_t VirtualBudgetUS = 0;
  int64_t HostBudgetMS = 0;
};

// A drawn poster.
struct PosterImage {
  std::string Data;
  std::string MediaType;
  int64_t Width = 0;
  int64_t Height = 0;
};

// What a server-side poster draw is asked for.
struct PosterRequest {
  std::string Rel;  // relative to the volume root
  std::string SourceRevision;
  std::string ProfileID;
  std::string EntryID;
  std::string ArtifactsRevision;
};

// A prepared draw: what to release afterwards and the draw's description.
struct PreparedPoster {
  std::function<void()> Release;
  PosterMeta Meta;
};

// "executable-poster:<provider>@<version>;<engine>@<build>;<wrapper>;src=...;recipe=
// <profile>:entry=<entry or ->;rom=...;algo=...;enc=...;be=...;rev=<artifacts>", values
// inserted as they are; only empty ones take their defaults.
std::string PosterGeneratorID(const PosterMeta& m);
// Always refuses: "execution-disabled" before anything is read, then the stale-source,
// limit and path errors of the source read and the inspection's own, and finally
// "parse" "no server poster renderer; use browser capture" for a manifest that offers
// a poster or "parse" "poster not available" for one that does not.
Result<PreparedPoster> PreparePoster(const base::Context& ctx, std::string_view root, PreviewSwitches previews,
                                     std::string_view salt, const PosterRequest& req);
// The spool's own failure, or for a valid spool the problem "parse" "unsupported poster
// engine": no poster engine exists, so no picture is ever drawn.
Result<PosterImage> DrawPosterFromSpool(const PosterMeta& m);

}  // namespace zar::executable
