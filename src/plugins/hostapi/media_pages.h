// project.media.page and project.media.video: page counts, geometry, text-layer
// classification, page text and page rasters of paged files (PDFs, and TIFFs and still
// images as one-page sources), and the probe and single frames of videos, all through
// the project's media engines. Files are located by the host's media page backend.
// A raster or frame is kept in the host's page blob store under a new handle for the
// calling release, and its bytes travel with the answer as the blob payload of that
// handle. No state of their own; safe from concurrent invocations.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugins/runtime/host_answer.h"

namespace zar::plugins {
struct EngineServices;
}  // namespace zar::plugins

namespace zar::plugins::hostapi {

class pageBlobStore;

// What the media calls use of the plugin host: the engine's media page backend, read at
// each call since the engine sets it after the host is built, and the store that keeps
// the rasters and frames guests hold.
struct MediaParts {
  const EngineServices& services;
  std::shared_ptr<pageBlobStore> blobs;
};

// The answer to a project.media.page request (the whole decoded request) of the
// release (plugin id, content digest).
Result<runtime::HostCallAnswer> dispatchProjectMediaPageHostCall(const MediaParts& parts, const base::Context& ctx,
                                                                 std::string_view plugin_id,
                                                                 std::string_view content_digest,
                                                                 std::string_view operation,
                                                                 const json::Value& request);
// The answer to a project.media.video request of the release.
Result<runtime::HostCallAnswer> dispatchProjectMediaVideoHostCall(const MediaParts& parts, const base::Context& ctx,
                                                                  std::string_view plugin_id,
                                                                  std::string_view content_digest,
                                                                  std::string_view operation,
                                                                  const json::Value& request);

// The member as a floating-point number: an integer, a floating-point number or a
// number kept as decimal text; -1 when absent or of another type.
double floatField(const json::Value* obj, std::string_view name);

}  // namespace zar::plugins::hostapi
