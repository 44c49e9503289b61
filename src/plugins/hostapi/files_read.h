// project.files.read-selected: a byte window of a project file that the invocation's
// read selection holds, sent back as a blob payload; and the content window through
// which plugin work reads any byte range of a project file. No state and no lock of
// their own; the host's content reader takes the engine's locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugins/runtime/host_answer.h"

namespace zar::files {
struct Content;
}  // namespace zar::files

namespace zar::plugins {
class ContributionCalls;  // plugins/host/contribution_calls.h
struct EngineServices;
}  // namespace zar::plugins

namespace zar::plugins::hostapi {

// The most one read returns, whatever the file's own read limit allows.
inline constexpr int64_t kMaxSelectedReadBytes = 8388608;

// Where project file bytes come from: the engine's content reader once the engine set
// one, else the home volume below root. Both outlive the host calls that read them.
struct ProjectContent {
  const EngineServices& services;
  std::string_view root;
};

// A window of the project file at path: through the content reader when the engine set
// one, else the home volume read directly below the project root. An unparsable path or
// another volume without a reader is "file not found".
Result<files::Content> hostContentWindow(const ProjectContent& source, const base::Context& ctx,
                                         std::string_view path, int64_t offset, int64_t length);
// The same over host's content; no host is "file not found".
Result<files::Content> hostContentWindow(const ContributionCalls* host, const base::Context& ctx, std::string_view path,
                                         int64_t offset, int64_t length);

// The extension of path's last segment, from its last full stop, lower-cased; "" when
// the segment has none.
std::string hostPathExtension(std::string_view path);

// Whether the grant scope (null: none) lets a file of extension through: a scope
// whose "extensions" list holds texts allows only those, compared under simple case
// folding; any other scope allows every extension, the empty one included.
bool grantExtensionAllowed(std::string_view capability, const json::Value* scope, std::string_view extension);

// The answer to a project.files.read-selected request (the whole decoded request) under
// the grant's scope. Every refusal is a problem answer and comes before any read.
Result<runtime::HostCallAnswer> dispatchProjectFilesReadSelectedHostCall(const ProjectContent& source,
                                                                         const base::Context& ctx,
                                                                         std::string_view capability,
                                                                         const json::Value* scope,
                                                                         std::string_view operation,
                                                                         const json::Value& request);

}  // namespace zar::plugins::hostapi
