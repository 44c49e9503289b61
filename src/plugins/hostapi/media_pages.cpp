#include "plugins/hostapi/media_pages.h"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "base/unicode.h"
#include "files/index/kinds.h"
#include "media/engines.h"
#include "media/pages.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/services.h"
#include "plugins/hostapi/inputs.h"
#include "plugins/hostapi/page_blobs.h"
#include "plugins/runtime/dispatcher.h"

namespace zar::plugins::hostapi {

namespace mediapages {
namespace {

using runtime::HostCallAnswer;

Result<HostCallAnswer> badInput(std::string_view detail) {
  return runtime::marshalHostProblem("plugin.invalid_input", "Invalid input", detail);
}

// A media engine's refusal: "nothing to extract" is the file or page that cannot give
// what was asked, with the operation's own detail; anything else passes as it is.
Result<HostCallAnswer> mediaProblem(const Error& err, std::string_view unsupported_detail) {
  if (err.Is(media::ErrNothingToExtract)) {
    return runtime::marshalHostProblem("plugin.unsupported", "Unsupported media", unsupported_detail);
  }
  return runtime::hostProblemFromError(&err);
}

Result<HostCallAnswer> ok(json::Value::Object members) { return runtime::marshalHostResultObject(std::move(members)); }

// What every page and video request starts with: the backend, the input and its path.
struct mediaRequest {
  std::shared_ptr<MediaPageBackend> backend;
  const json::Value* input = nullptr;  // null when the request has no input object
  std::string path;
};

std::variant<mediaRequest, Result<HostCallAnswer>> openRequest(const MediaParts& parts, const json::Value& request,
                                                               std::string_view operation,
                                                               std::string_view dispose_operation,
                                                               std::string_view backend_title,
                                                               std::string_view backend_detail) {
  mediaRequest r;
  r.backend = parts.services.mediaPage;
  if (!r.backend) return runtime::marshalHostProblem("plugin.precondition_failed", backend_title, backend_detail);
  const json::Value* input = request.Get("input");
  r.input = input && input->IsObject() ? input : nullptr;
  const json::Value* path = r.input ? r.input->Get("path") : nullptr;
  if (path && path->IsString()) r.path = std::string(base::TrimUnicodeSpace(path->AsString()));
  if (r.path.empty() && operation != dispose_operation) return badInput("path is required");
  return r;
}

std::string handleOf(const json::Value* input) {
  const json::Value* h = input ? input->Get("handle") : nullptr;
  if (!h || !h->IsString()) return {};
  return std::string(base::TrimUnicodeSpace(h->AsString()));
}

// Stores an encoded raster or frame for the release and answers with its handle, its
// descriptor and its bytes as the payload of that handle, so the guest receives the
// image itself; the store keeps it for the dispose operations.
Result<HostCallAnswer> storedImage(const MediaParts& parts, const base::Context& ctx, std::string_view plugin_id,
                                   std::string_view content_digest, std::string data, std::string_view blob_name, std::string_view media_type,
                                   json::Value::Object extra) {
  pageBlobStore& store = *parts.blobs;
  auto bytes = static_cast<int64_t>(data.size());
  std::string payload = data;
  auto handle = store.put(plugin_id, content_digest, std::move(data), media_type);
  if (!handle) return runtime::hostProblemFromError(&handle.error());
  if (runtime::invokeHostCallBudget* budget = runtime::hostCallBudget(ctx)) {
    budget->releases.push_back([store = parts.blobs, id = std::string(plugin_id),
                                digest = std::string(content_digest), h = *handle] {
      (void)store->dispose(id, digest, h);
    });
  }
  json::Value::Object out{{"handle", json::Value(*handle)}};
  for (auto& m : extra) out.push_back(std::move(m));
  out.emplace_back("content", json::Value::MakeObject({{"blob", json::Value(blob_name)},
                                                       {"bytes", json::Value(bytes)},
                                                       {"mediaType", json::Value(media_type)}}));
  json::Value output = json::Value::MakeObject(std::move(out));
  json::Value::Array blobs{json::Value::MakeObject({{"name", json::Value(blob_name)},
                                                    {"handle", json::Value(*handle)},
                                                    {"bytes", json::Value(bytes)},
                                                    {"mediaType", json::Value(media_type)}})};
  plugincontract::Blobs payloads{{std::stoll(*handle), std::move(payload)}};
  auto answer = runtime::marshalHostResultWithBlobPayloads(&output, blobs, payloads);
  if (!answer) (void)store.dispose(plugin_id, content_digest, *handle);
  return answer;
}

Result<HostCallAnswer> disposeStored(const MediaParts& parts, std::string_view plugin_id,
                                     std::string_view content_digest, const json::Value* input, std::string_view unknown_detail) {
  std::string handle = handleOf(input);
  if (handle.empty()) return badInput("handle is required");
  if (!parts.blobs->dispose(plugin_id, content_digest, handle)) {
    return runtime::marshalHostProblem("plugin.not_found", "Not found", unknown_detail);
  }
  return ok({{"disposed", json::Value(true)}});
}

// ---- Pages ----

Result<HostCallAnswer> mediaPageCount(MediaPageBackend& backend, const base::Context& ctx, std::string_view path) {
  auto file = backend.ResolveMediaPage(ctx, path);
  if (!file) return runtime::hostProblemFromError(&file.error());
  auto count = media::PageCount(backend.MediaRoot(), file->Path, file->Extension);
  if (!count) return mediaProblem(count.error(), "path is not a paged source");
  return ok({{"page_count", json::Value(*count)}});
}

Result<HostCallAnswer> mediaPageInfo(MediaPageBackend& backend, const base::Context& ctx, std::string_view path,
                                     int64_t page) {
  auto file = backend.ResolveMediaPage(ctx, path);
  if (!file) return runtime::hostProblemFromError(&file.error());
  auto info = media::PageInfoAt(backend.MediaRoot(), file->Path, file->Extension, page);
  if (!info) return mediaProblem(info.error(), "page info unavailable");
  return ok({{"width_px", json::Value(info->Width)},
             {"height_px", json::Value(info->Height)},
             {"rotation", json::Value(info->Rotation)}});
}

Result<HostCallAnswer> mediaClassifyPage(MediaPageBackend& backend, const base::Context& ctx, std::string_view path,
                                         int64_t page) {
  auto file = backend.ResolveMediaPage(ctx, path);
  if (!file) return runtime::hostProblemFromError(&file.error());
  auto c = media::ClassifyPageAt(backend.MediaRoot(), file->Path, file->Extension, page);
  if (!c) return mediaProblem(c.error(), "classify unavailable");
  return ok({{"width_px", json::Value(c->Width)},
             {"height_px", json::Value(c->Height)},
             {"rotation", json::Value(c->Rotation)},
             {"has_text_layer", json::Value(c->HasTextLayer)},
             {"looks_like_raster", json::Value(c->LooksLikeRaster)}});
}

Result<HostCallAnswer> mediaExtractTextPage(MediaPageBackend& backend, const base::Context& ctx,
                                            std::string_view path, int64_t page) {
  auto file = backend.ResolveMediaPage(ctx, path);
  if (!file) return runtime::hostProblemFromError(&file.error());
  // Once the file resolved this answers in every case: no text is an empty text.
  media::PDFTextResult text = media::ExtractTextPage(backend.MediaRoot(), file->Path, file->Extension, page);
  if (!text.OK) text.Text.clear();
  return ok({{"text", json::Value(std::move(text.Text))}, {"present", json::Value(text.OK)}});
}

Result<HostCallAnswer> mediaRasterPage(const MediaParts& parts, MediaPageBackend& backend, const base::Context& ctx,
                                       std::string_view plugin_id, std::string_view content_digest,
                                       std::string_view path, int64_t page, int64_t dpi) {
  if (auto ended = ctx.Err(); !ended) return runtime::hostProblemFromStatus(ended);
  auto file = backend.ResolveMediaPage(ctx, path);
  if (!file) return runtime::hostProblemFromError(&file.error());
  auto png = media::RasterPagePNG(ctx, backend.MediaRoot(), file->Path, file->Extension, page, dpi);
  if (!png) return mediaProblem(png.error(), "raster unavailable");
  return storedImage(parts, ctx, plugin_id, content_digest, std::move(*png), "page-raster", "image/png",
                     {{"width_px", json::Value(0)}, {"height_px", json::Value(0)}});
}

// ---- Video ----

Result<ResolvedMediaPage> resolveMediaVideoPath(MediaPageBackend& backend, const base::Context& ctx,
                                                std::string_view path) {
  ResolvedMediaPage file = ZAR_TRY(backend.ResolveMediaPage(ctx, path));
  if (!files::IsVideo(file.Extension) && !files::IsVideo(path)) {
    return plugincontract::FailIssue("plugin.unsupported", "path is not a supported video");
  }
  return file;
}

Result<HostCallAnswer> mediaVideoProbe(MediaPageBackend& backend, const base::Context& ctx, std::string_view path) {
  auto file = resolveMediaVideoPath(backend, ctx, path);
  if (!file) return runtime::hostProblemFromError(&file.error());
  auto info = media::VideoHostProbe(backend.MediaRoot(), file->Path);
  if (!info) return mediaProblem(info.error(), "video probe unavailable");
  return ok({{"duration_seconds", json::Value(info->Duration)},
             {"width_px", json::Value(info->Width)},
             {"height_px", json::Value(info->Height)},
             {"codec", json::Value(info->Codec)},
             {"extension", json::Value(file->Extension)}});
}

Result<HostCallAnswer> mediaVideoDecodeFrame(const MediaParts& parts, MediaPageBackend& backend,
                                             const base::Context& ctx,
                                             std::string_view plugin_id, std::string_view content_digest,
                                             std::string_view path, const json::Value* input) {
  if (auto ended = ctx.Err(); !ended) return runtime::hostProblemFromStatus(ended);
  auto file = resolveMediaVideoPath(backend, ctx, path);
  if (!file) return runtime::hostProblemFromError(&file.error());
  int64_t max_edge = int64Field(input, "max_edge");
  const json::Value* frame_index = input ? input->Get("frame_index") : nullptr;
  Result<std::string> jpeg;
  if (frame_index && !frame_index->IsNull()) {
    jpeg = media::VideoFrameJPEGAtIndex(backend.MediaRoot(), file->Path, int64Field(input, "frame_index"), max_edge);
  } else {
    double seconds = floatField(input, "timestamp_seconds");
    if (seconds < 0) return badInput("timestamp_seconds or frame_index is required");
    jpeg = media::VideoFrameJPEGAt(backend.MediaRoot(), file->Path, max_edge, seconds);
  }
  if (!jpeg) return mediaProblem(jpeg.error(), "decode-frame unavailable");
  return storedImage(parts, ctx, plugin_id, content_digest, std::move(*jpeg), "video-frame", "image/jpeg", {});
}

}  // namespace
}  // namespace mediapages

double floatField(const json::Value* obj, std::string_view name) {
  const json::Value* v = obj && obj->IsObject() ? obj->Get(name) : nullptr;
  if (!v || !v->IsNumber()) return -1;
  return v->AsDouble();
}

Result<runtime::HostCallAnswer> dispatchProjectMediaPageHostCall(const MediaParts& parts, const base::Context& ctx,
                                                                 std::string_view plugin_id,
                                                                 std::string_view content_digest,
                                                                 std::string_view operation,
                                                                 const json::Value& request) {
  using namespace mediapages;
  auto opened = openRequest(parts, request, operation, "dispose-page", "Media page backend not configured",
                            "host page ops unavailable");
  if (auto* problem = std::get_if<Result<HostCallAnswer>>(&opened)) return std::move(*problem);
  mediaRequest r = std::get<mediaRequest>(std::move(opened));
  int64_t page = int64Field(r.input, "page_index");
  if (operation == "page-count") return mediaPageCount(*r.backend, ctx, r.path);
  if (operation == "page-info") return mediaPageInfo(*r.backend, ctx, r.path, page);
  if (operation == "classify-page") return mediaClassifyPage(*r.backend, ctx, r.path, page);
  if (operation == "extract-text-page") return mediaExtractTextPage(*r.backend, ctx, r.path, page);
  if (operation == "raster-page") {
    return mediaRasterPage(parts, *r.backend, ctx, plugin_id, content_digest, r.path, page, int64Field(r.input, "dpi"));
  }
  if (operation == "dispose-page") {
    return disposeStored(parts, plugin_id, content_digest, r.input, "page blob handle not found");
  }
  return runtime::marshalHostProblem("plugin.unsupported", "Host operation not implemented",
                                     "project.media.page." + std::string(operation) + " is not supported");
}

Result<runtime::HostCallAnswer> dispatchProjectMediaVideoHostCall(const MediaParts& parts, const base::Context& ctx,
                                                                  std::string_view plugin_id,
                                                                  std::string_view content_digest,
                                                                  std::string_view operation,
                                                                  const json::Value& request) {
  using namespace mediapages;
  auto opened = openRequest(parts, request, operation, "dispose-frame", "Media video backend not configured",
                            "host video ops unavailable");
  if (auto* problem = std::get_if<Result<HostCallAnswer>>(&opened)) return std::move(*problem);
  mediaRequest r = std::get<mediaRequest>(std::move(opened));
  if (operation == "probe") return mediaVideoProbe(*r.backend, ctx, r.path);
  if (operation == "decode-frame") {
    return mediaVideoDecodeFrame(parts, *r.backend, ctx, plugin_id, content_digest, r.path, r.input);
  }
  if (operation == "dispose-frame") {
    return disposeStored(parts, plugin_id, content_digest, r.input, "video frame handle not found");
  }
  return runtime::marshalHostProblem("plugin.unsupported", "Host operation not implemented",
                                     "project.media.video." + std::string(operation) + " is not supported");
}

}  // namespace zar::plugins::hostapi
