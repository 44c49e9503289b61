// Heavy media work as jobs: a Request names a job kind and its inputs, a Result answers
// it. A Runner runs jobs; Local runs them in this process by calling the media engines,
// the conversion runner and the thumbnail renderer directly (the worker pool, pool.h,
// is the other Runner). Thread-safe: Local keeps no state, any number of callers may
// share one. No media library header is reached from here: engines load on first use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "executable/poster.h"
#include "media/image.h"

namespace zar::jobs {

// A job that made two worker children in a row end (crash, stall, protocol failure).
inline const Sentinel ErrWorkerLost{"jobs: lost the worker"};
inline const Sentinel ErrPoolClosed{"jobs: pool is closed"};

// The job kinds. The first five are what a worker child must serve.
inline constexpr std::string_view kDrawStill = "draw.still";
inline constexpr std::string_view kDrawVideo = "draw.video";
inline constexpr std::string_view kDrawRaster = "draw.raster";
inline constexpr std::string_view kConvert = "convert";
inline constexpr std::string_view kDrawExecutablePoster = "draw.executable-poster";
inline constexpr std::string_view kWarm = "warm";

// One role file a poster's spool must hold.
using SpoolRoleRef = executable::SpoolRole;

// A job. Kind, Root and Path are always written; the rest only when not empty. The
// fields from SpoolPath on are the executable poster's, carried unchanged.
struct Request {
  std::string Kind;
  std::string Root;  // the project root: selects the project's media engines
  std::string Path;  // absolute host path of the source
  int64_t MaxEdge = 0;
  std::string Format;  // target format of a conversion
  int64_t Page = 0;
  int64_t DPI = 0;
  std::string SpoolPath;
  std::string SourceSHA256;
  std::string ProviderID;
  std::string ProviderVersion;
  std::string ProfileID;
  std::string EntryID;
  std::string EngineID;
  std::string EngineBuild;
  std::string WrapperBuild;
  std::string ArtifactsRevision;
  std::string PosterAlgorithm;
  std::string PosterEncoder;
  std::string PosterBackend;
  std::string ROMFingerprints;
  int64_t VirtualBudgetUS = 0;
  int64_t HostBudgetMS = 0;
  int64_t SourceSize = 0;
  std::vector<SpoolRoleRef> SpoolRoles;

  static constexpr auto JsonFields() {
    using json::OmitEmpty;
    return json::Fields(
        json::Field("kind", &Request::Kind), json::Field("root", &Request::Root), json::Field("path", &Request::Path),
        json::Field("maxEdge", &Request::MaxEdge, OmitEmpty), json::Field("format", &Request::Format, OmitEmpty),
        json::Field("page", &Request::Page, OmitEmpty), json::Field("dpi", &Request::DPI, OmitEmpty),
        json::Field("spoolPath", &Request::SpoolPath, OmitEmpty),
        json::Field("sourceSHA256", &Request::SourceSHA256, OmitEmpty),
        json::Field("providerID", &Request::ProviderID, OmitEmpty),
        json::Field("providerVersion", &Request::ProviderVersion, OmitEmpty),
        json::Field("profileID", &Request::ProfileID, OmitEmpty), json::Field("entryID", &Request::EntryID, OmitEmpty),
        json::Field("engineID", &Request::EngineID, OmitEmpty),
        json::Field("engineBuild", &Request::EngineBuild, OmitEmpty),
        json::Field("wrapperBuild", &Request::WrapperBuild, OmitEmpty),
        json::Field("artifactsRevision", &Request::ArtifactsRevision, OmitEmpty),
        json::Field("posterAlgorithm", &Request::PosterAlgorithm, OmitEmpty),
        json::Field("posterEncoder", &Request::PosterEncoder, OmitEmpty),
        json::Field("posterBackend", &Request::PosterBackend, OmitEmpty),
        json::Field("romFingerprints", &Request::ROMFingerprints, OmitEmpty),
        json::Field("virtualBudgetUs", &Request::VirtualBudgetUS, OmitEmpty),
        json::Field("hostBudgetMs", &Request::HostBudgetMS, OmitEmpty),
        json::Field("sourceSize", &Request::SourceSize, OmitEmpty),
        json::Field("spoolRoles", &Request::SpoolRoles, OmitEmpty));
  }
};

// A job's answer. Width and Height only from conversions; Duration and Bitrate of
// produced audio or video. A poster's Type is the media type of its picture.
struct Result {
  std::string Data;
  std::string Type;
  int64_t Width = 0;
  int64_t Height = 0;
  double Duration = 0;
  int64_t Bitrate = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs one job. ctx carries cancellation and, for the pool, the background mark.
  // A successful job may answer an empty Result ("warm").
  virtual zar::Result<Result> Run(const base::Context& ctx, Request req) = 0;
};

// Runs every job in this process. Errors of the engines pass through unwrapped, so
// callers can test for their sentinels.
class Local final : public Runner {
 public:
  zar::Result<Result> Run(const base::Context& ctx, Request req) override;
};

// Package-private (jobs and its tests).

// The request the executable poster drawing takes.
using PosterMeta = executable::PosterMeta;

PosterMeta posterMetaFromRequest(const Request& req);
// The frame grab's outcome as a JPEG result scaled to maxEdge; its error unchanged.
zar::Result<Result> encoded(const zar::Result<media::Image>& picture, int64_t maxEdge);

}  // namespace zar::jobs
