// project.files.write: a guest creates or replaces one project file through a transfer
// of base64 chunks collected in a temporary file, which only a commit hands to the
// engine's file-write backend as one binary transaction. A transfer belongs to one
// invocation (its host-call budget) and ends with it; its host calls are served one at
// a time, so it needs no lock. The grant and target checks also guard the http.client
// download, which writes through the same backend.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugins/host/services.h"
#include "plugins/runtime/dispatcher.h"
#include "plugins/runtime/host_answer.h"

namespace zar::plugins {
class RegistryReader;
}  // namespace zar::plugins

namespace zar::plugins::hostapi {

// The largest chunk of one "write", decoded, and the standard base64 length of it.
inline constexpr int64_t kMaxWriteChunkBytes = 262144;
inline constexpr int64_t kMaxWriteChunkText = 349528;
// The longest target path text.
inline constexpr size_t kMaxWritePathBytes = 2048;
// The name every transfer's temporary file starts with.
inline constexpr std::string_view kFileWriteTempPrefix = "zar-plugin-write-";

// The grant a release writes under: the capability and the scope whose "extensions"
// decide which files it may write.
struct EffectiveFileWriteGrant {
  std::string Capability;
  json::Value Scope;
};

// The write grant of the release (plugin id, content digest): the grant's scope when it
// names "extensions", else the scope the release's manifest requests. Every refusal is
// "plugin.capability_denied"; the archive and manifest reads' own failures pass
// unchanged. Takes the host lock only while the registry entry is copied.
Result<EffectiveFileWriteGrant> lookupEffectiveFileWriteGrant(RegistryReader& registry, std::string_view plugin_id,
                                                              std::string_view content_digest);

// The target of a write: input's "path" exactly as given, or the detail of the first
// refusal ("path must be a project file path", "file extension is outside granted
// scope", "path must name a file").
std::expected<std::string, std::string> pluginWritablePath(const json::Value& input, std::string_view capability,
                                                           const json::Value& scope);

// The PackageIssue an error of the engine's binary transactions stands for: its text as
// detail, its code by kind ("plugin.conflict", "plugin.not_found",
// "plugin.limit_exceeded", "plugin.invalid_input", else "plugin.internal"). An error
// that already carries a PackageIssue is returned as it is.
Error pluginBinaryError(const Error& err);

// One open transfer: the temporary file collecting its bytes and what "begin" fixed.
class pluginFileWriteSession : public runtime::hostFileWriteTransfer {
 public:
  ~pluginFileWriteSession() override;
  // Closes and deletes the temporary file; nothing for one already gone.
  void Close() override;

  std::string id;
  std::string path;
  std::string mode;     // "create" or "replace"
  std::string version;  // the expected version of a replace
  int file = -1;
  std::string file_path;
  int64_t size = 0;   // bytes received
  int64_t limit = 0;  // the backend's largest file at "begin"
  int64_t total = 0;  // announced size; 0 for none
};

// The answer to one project.files.write request (the whole decoded request) under the
// effective scope. Refusals are problem answers; a refused chunk or commit leaves the
// transfer as it was.
Result<runtime::HostCallAnswer> dispatchProjectFilesWriteHostCall(const EngineServices& services,
                                                                  const base::Context& ctx,
                                                                  std::string_view capability,
                                                                  const json::Value& scope,
                                                                  std::string_view operation,
                                                                  const json::Value& request);

// The write result as the guest reads it: {"path", "size", "version"}.
json::Value fileWriteResultValue(const FileWriteResult& r);

}  // namespace zar::plugins::hostapi
