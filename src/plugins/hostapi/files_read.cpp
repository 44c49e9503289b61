#include "plugins/hostapi/files_read.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "files/index/content.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "plugins/host/contribution_calls.h"
#include "plugins/hostapi/inputs.h"
#include "plugins/hostapi/read_selection.h"

namespace zar::plugins::hostapi {

namespace {

using runtime::HostCallAnswer;

Result<HostCallAnswer> invalidInput(std::string_view detail) {
  return runtime::marshalHostProblem("plugin.invalid_input", "Invalid input", detail);
}

Result<HostCallAnswer> denied(std::string_view detail) {
  return runtime::marshalHostProblem("plugin.capability_denied", "Capability not granted", detail);
}

bool lowerAlpha(char c) { return c >= 'a' && c <= 'z'; }

// "^@[a-z][a-z0-9._-]*/.+$": a volume named explicitly and something after it.
bool explicitVolumeForm(std::string_view p) {
  if (p.size() < 4 || p[0] != '@' || !lowerAlpha(p[1])) return false;
  size_t i = 2;
  while (i < p.size() && (lowerAlpha(p[i]) || (p[i] >= '0' && p[i] <= '9') || p[i] == '.' || p[i] == '_' ||
                          p[i] == '-')) {
    ++i;
  }
  if (i >= p.size() || p[i] != '/') return false;
  std::string_view rest = p.substr(i + 1);
  return !rest.empty() && rest.find('\n') == std::string_view::npos;
}

}  // namespace

Result<files::Content> hostContentWindow(const ProjectContent& source, const base::Context& ctx,
                                         std::string_view path, int64_t offset, int64_t length) {
  if (source.services.content) return source.services.content->Content(ctx, path, offset, length);
  auto parsed = files::ParseZarPath(path);
  if (!parsed || parsed->Volume != "home") return Fail(files::ErrNotFound);
  return files::ReadContent(source.root, parsed->Rel, offset, length);
}

Result<files::Content> hostContentWindow(const ContributionCalls* host, const base::Context& ctx, std::string_view path,
                                         int64_t offset, int64_t length) {
  if (!host) return Fail(files::ErrNotFound);
  return hostContentWindow(ProjectContent{host->Services(), host->ProjectRoot()}, ctx, path, offset, length);
}

std::string hostPathExtension(std::string_view path) {
  size_t cut = path.find_last_of("./\\");
  if (cut == std::string_view::npos || path[cut] != '.') return {};
  std::string ext(path.substr(cut));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool grantExtensionAllowed(std::string_view /*capability*/, const json::Value* scope, std::string_view extension) {
  const json::Value* list = scope && scope->IsObject() ? scope->Get("extensions") : nullptr;
  if (!list || !list->IsArray()) return true;
  bool any = false;
  for (const json::Value& e : list->Elements()) {
    if (!e.IsString() || e.AsString().empty()) continue;
    any = true;
    if (base::EqualFold(e.AsString(), extension)) return true;
  }
  return !any;
}

Result<HostCallAnswer> dispatchProjectFilesReadSelectedHostCall(const ProjectContent& source,
                                                                const base::Context& ctx,
                                                                std::string_view capability,
                                                                const json::Value* scope, std::string_view operation,
                                                                const json::Value& request) {
  if (operation != "read") {
    return runtime::marshalHostProblem("plugin.unsupported", "Host operation not implemented",
                                       "project.files.read-selected." + std::string(operation) + " is not supported");
  }
  const json::Value* input = request.Get("input");
  if (input && !input->IsObject()) input = nullptr;
  const json::Value* path_value = input ? input->Get("path") : nullptr;
  std::string path;
  if (path_value && path_value->IsString()) path = std::string(base::TrimUnicodeSpace(path_value->AsString()));
  if (path.empty()) return invalidInput("path is required");
  if (!explicitVolumeForm(path)) return invalidInput("path must be a project zar path");
  auto parsed = files::ParseZarPath(path);
  if (!parsed) {
    if (parsed.error().Is(files::ErrPathEscapes) || parsed.error().Is(files::ErrInvalidZarPath)) {
      return invalidInput("path is not a valid project file path");
    }
    return runtime::hostProblemFromError(&parsed.error());
  }
  if (!grantExtensionAllowed(capability, scope, hostPathExtension(parsed->Rel))) {
    return denied("file extension is outside granted scope");
  }
  const json::Value* call_id = request.Get("callId");
  std::string_view call = call_id && call_id->IsString() ? std::string_view(call_id->AsString()) : "";
  if (!hostReadSelectionAllows(ctx, call, path)) return denied("file was not selected for this invocation");

  int64_t offset = int64Field(input, "offset");
  if (offset < 0) return invalidInput("offset must be non-negative");
  int64_t length = int64Field(input, "length");
  if (length < 1) length = files::kDefaultReadWindow;
  length = std::min(length, kMaxSelectedReadBytes);

  auto window = hostContentWindow(source, ctx, path, offset, length);
  if (!window) {
    if (window.error().Is(files::ErrNotFound)) {
      return runtime::marshalHostProblem("plugin.not_found", "Not found", "file not found");
    }
    if (window.error().Is(files::ErrPathEscapes)) return invalidInput("path escapes project root");
    return runtime::hostProblemFromError(&window.error());
  }
  auto read = static_cast<int64_t>(window->Data.size());
  // The requested offset, not the clamped one: a window that stops short of the end is
  // truncated even when the reader did not say so.
  bool truncated = window->Truncated || (window->Size > 0 && offset + read < window->Size);
  json::Value content = json::Value::MakeObject(
      {{"blob", json::Value("content")}, {"bytes", json::Value(read)}, {"truncated", json::Value(truncated)}});
  json::Value output = json::Value::MakeObject({{"path", json::Value(path)},
                                                {"size", json::Value(window->Size)},
                                                {"offset", json::Value(window->Offset)},
                                                {"truncated", json::Value(truncated)},
                                                {"content", std::move(content)}});
  json::Value::Array blobs{json::Value::MakeObject({{"name", json::Value("content")},
                                                    {"handle", json::Value("1")},
                                                    {"bytes", json::Value(read)},
                                                    {"mediaType", json::Value("application/octet-stream")}})};
  plugincontract::Blobs payloads{{1, std::move(window->Data)}};
  return runtime::marshalHostResultWithBlobPayloads(&output, blobs, payloads);
}

}  // namespace zar::plugins::hostapi
