#include "plugins/hostapi/file_write.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/ids.h"
#include "base/oserror.h"
#include "files/index/paths.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/archives.h"
#include "plugins/host/registry_reader.h"
#include "plugins/host/services.h"
#include "plugins/hostapi/files_read.h"
#include "plugins/hostapi/inputs.h"
#include "plugins/hostapi/manifest_request.h"
#include "plugins/runtime/worker.h"

namespace zar::plugins::hostapi {

namespace {

namespace pc = zar::plugincontract;
using runtime::HostCallAnswer;
using runtime::marshalHostProblem;

constexpr std::string_view kFileWriteCapability = "project.files.write";

Error fwDenied(std::string detail) { return pc::IssueError("plugin.capability_denied", std::move(detail)); }

bool fwLower(char c) { return c >= 'a' && c <= 'z'; }

// "^@[a-z][a-z0-9._-]*/.+$" on the text as given ('.' matches no line feed).
bool fwExplicitVolumeForm(std::string_view p) {
  if (p.size() < 4 || p[0] != '@' || !fwLower(p[1])) return false;
  size_t i = 2;
  while (i < p.size() &&
         (fwLower(p[i]) || (p[i] >= '0' && p[i] <= '9') || p[i] == '.' || p[i] == '_' || p[i] == '-')) {
    ++i;
  }
  if (i >= p.size() || p[i] != '/') return false;
  std::string_view rest = p.substr(i + 1);
  return !rest.empty() && rest.find('\n') == std::string_view::npos;
}

// Whether scope's "extensions" is an array holding a non-empty text.
bool fwHasExtensions(const json::Value& scope) {
  const json::Value* list = scope.IsObject() ? scope.Get("extensions") : nullptr;
  if (!list || !list->IsArray()) return false;
  for (const json::Value& e : list->Elements()) {
    if (e.IsString() && !e.AsString().empty()) return true;
  }
  return false;
}

json::Value fwScopeObject(const AnyMap& scope) {
  json::Value::Object members;
  for (const auto& [k, v] : scope) members.emplace_back(k, v);
  return json::Value::MakeObject(std::move(members));
}

// The temporary folder of the operating system.
std::string fwTempFolder() {
  const char* dir = std::getenv("TMPDIR");
  std::string out = dir && *dir ? dir : "/tmp";
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The temporary file of a transfer reads back from its start for the commit.
class sessionSource : public FileWriteSource {
 public:
  explicit sessionSource(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(base::OsErr("read", "plugin write transfer", errno));
    }
  }

 private:
  int fd_;
};

Result<HostCallAnswer> fwResult(json::Value::Object members) {
  json::Value out = json::Value::MakeObject(std::move(members));
  return runtime::marshalHostResult(&out);
}

Result<HostCallAnswer> fwTransferNotFound() {
  return marshalHostProblem("plugin.invalid_input", "Transfer not found", "start a transfer in this invocation");
}

Status fwWriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("write", "plugin write transfer", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

json::Value fileWriteResultValue(const FileWriteResult& r) {
  return json::Value::MakeObject({{"path", json::Value(r.Path)},
                                  {"size", json::Value(static_cast<long long>(r.Size))},
                                  {"version", json::Value(r.Version)}});
}

Result<EffectiveFileWriteGrant> lookupEffectiveFileWriteGrant(RegistryReader& registry, std::string_view plugin_id,
                                                              std::string_view content_digest) {
  std::optional<RegistryPlugin> entry;
  {
    base::MutexLock lock(registry.Mutex());
    for (const RegistryPlugin& p : registry.RegistryLocked().Plugins) {
      if (p.ID == plugin_id) {
        entry = p;
        break;
      }
    }
  }
  if (!entry || !entry->Enabled || entry->Quarantine || content_digest.empty() ||
      entry->ActiveContentDigest != content_digest || !entry->Approval ||
      entry->Approval->ContentDigest != content_digest) {
    return Fail(fwDenied("the Plugin release is not active and approved"));
  }
  const RegistryGrant* grant = nullptr;
  if (entry->Grants && entry->Grants->ContentDigest == content_digest) {
    for (const RegistryGrant& g : entry->Grants->Grants) {
      if (g.Capability == kFileWriteCapability) {
        grant = &g;
        break;
      }
    }
  }
  if (!grant) return Fail(fwDenied("project.files.write is not granted to this digest"));
  if (grant->Scope.contains("extensions")) {
    json::Value scope = fwScopeObject(grant->Scope);
    if (!fwHasExtensions(scope)) return Fail(fwDenied("file extension grant is empty"));
    return EffectiveFileWriteGrant{grant->Capability, std::move(scope)};
  }
  // The operator granted the capability without narrowing it: the manifest's own
  // request says which files the release writes.
  std::string archive = ZAR_TRY(registry.archivePathFor(content_digest, *entry));
  auto manifest = ZAR_TRY(readInstalledManifest(archive));
  std::optional<json::Value> scope = manifestRequestScope(manifest, kFileWriteCapability);
  if (!scope) return Fail(fwDenied("project.files.write is not requested in manifest"));
  if (!fwHasExtensions(*scope)) return Fail(fwDenied("manifest file extensions are empty"));
  return EffectiveFileWriteGrant{grant->Capability, std::move(*scope)};
}

std::expected<std::string, std::string> pluginWritablePath(const json::Value& input, std::string_view capability,
                                                           const json::Value& scope) {
  const json::Value* v = input.IsObject() ? input.Get("path") : nullptr;
  constexpr std::string_view kNotProjectPath = "path must be a project file path";
  if (!v || !v->IsString()) return std::unexpected(std::string(kNotProjectPath));
  const std::string& path = v->AsString();
  if (path.size() > kMaxWritePathBytes || !fwExplicitVolumeForm(path) || path.back() == '/') {
    return std::unexpected(std::string(kNotProjectPath));
  }
  auto parsed = files::ParseZarPath(path);
  if (!parsed || parsed->Rel.empty()) return std::unexpected(std::string(kNotProjectPath));
  if (!grantExtensionAllowed(capability, &scope, hostPathExtension(parsed->Rel))) {
    return std::unexpected(std::string("file extension is outside granted scope"));
  }
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string_view last = trimmed.substr(trimmed.find_last_of('/') + 1);
  if (last == "." || last == "..") return std::unexpected(std::string("path must name a file"));
  return path;
}

Error pluginBinaryError(const Error& err) {
  if (err.As<pc::PackageIssue>()) return err;
  static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
      {"destination already exists", "plugin.conflict"},
      {"file changed on disk since it was read", "plugin.conflict"},
      {"file not found", "plugin.not_found"},
      {"binary transaction exceeds its size limit", "plugin.limit_exceeded"},
      {"invalid binary transaction size limit", "plugin.limit_exceeded"},
      {"too many binary transactions are active", "plugin.limit_exceeded"},
      {"path escapes project root", "plugin.invalid_input"},
      {"invalid zar path", "plugin.invalid_input"},
      {"path is reserved by zar", "plugin.invalid_input"},
      {"binary replacement requires an expected version", "plugin.invalid_input"},
  };
  std::string text = err.Message();
  for (const auto& [message, code] : kinds) {
    if (text.find(message) != std::string::npos) return pc::IssueError(std::string(code), text);
  }
  return pc::IssueError("plugin.internal", text);
}

pluginFileWriteSession::~pluginFileWriteSession() { Close(); }

void pluginFileWriteSession::Close() {
  if (file >= 0) {
    ::close(file);
    file = -1;
  }
  if (!file_path.empty()) {
    ::unlink(file_path.c_str());
    file_path.clear();
  }
}

Result<HostCallAnswer> dispatchProjectFilesWriteHostCall(const EngineServices& services, const base::Context& ctx,
                                                         std::string_view capability, const json::Value& scope,
                                                         std::string_view operation, const json::Value& request) {
  std::shared_ptr<FileWriteBackend> backend = services.fileWrite;
  if (!backend) {
    return marshalHostProblem("plugin.unsupported", "File writes unavailable", "the Engine writer is not connected");
  }
  runtime::invokeHostCallBudget* budget = runtime::hostCallBudget(ctx);
  if (!budget) {
    return marshalHostProblem("plugin.invalid_input", "Invalid transfer",
                              "file writes require an active Plugin invocation");
  }
  const json::Value* in = request.Get("input");
  json::Value input = in && in->IsObject() ? *in : json::Value::MakeObject();

  auto invalidPath = [](const std::string& detail) {
    return marshalHostProblem("plugin.invalid_input", "Invalid file path", detail);
  };

  if (operation == "version") {
    auto target = pluginWritablePath(input, capability, scope);
    if (!target) return invalidPath(target.error());
    auto version = backend->PluginFileVersion(ctx, *target);
    if (!version) {
      Error mapped = pluginBinaryError(version.error());
      return runtime::hostProblemFromError(&mapped);
    }
    return fwResult({{"path", json::Value(*target)}, {"version", json::Value(*version)}});
  }

  if (operation == "begin") {
    if (budget->fileWrite) {
      return marshalHostProblem("plugin.conflict", "Transfer active", "complete or abort the active transfer first");
    }
    auto target = pluginWritablePath(input, capability, scope);
    if (!target) return invalidPath(target.error());
    const json::Value* mode_value = input.Get("mode");
    std::string mode = mode_value && mode_value->IsString() ? mode_value->AsString() : "";
    if (mode != "create" && mode != "replace") {
      return marshalHostProblem("plugin.invalid_input", "Invalid write mode", "mode must be create or replace");
    }
    const json::Value* version_value = input.Get("version");
    std::string version = version_value && version_value->IsString() ? version_value->AsString() : "";
    if (mode == "replace" && version.empty()) {
      return marshalHostProblem("plugin.invalid_input", "Version required",
                                "get the current version before replacement");
    }
    if (mode == "create" && !version.empty()) {
      return marshalHostProblem("plugin.invalid_input", "Invalid version", "create must not include a version");
    }
    int64_t limit = backend->PluginFileLimit();
    int64_t total = int64Field(&input, "total");
    if (limit < 1 || total < 0 || total > limit) {
      return marshalHostProblem("plugin.limit_exceeded", "File too large",
                                "file exceeds the configured binary transaction limit");
    }
    auto session = std::make_shared<pluginFileWriteSession>();
    std::string name = fwTempFolder() + "/" + std::string(kFileWriteTempPrefix) + "XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      Error err = base::OsErr("create", name, errno);
      return runtime::hostProblemFromError(&err);
    }
    session->file = fd;
    session->file_path = name;
    session->id = runtime::NewInvokeCallID();
    session->path = *target;
    session->mode = mode;
    session->version = version;
    session->limit = limit;
    session->total = total;
    budget->fileWrite = session;
    return fwResult({{"transfer_id", json::Value(session->id)},
                     {"phase", json::Value("receiving")},
                     {"received", json::Value(0)},
                     {"total", json::Value(static_cast<long long>(total))},
                     {"max_bytes", json::Value(static_cast<long long>(limit))}});
  }

  if (operation == "write" || operation == "commit" || operation == "abort") {
    auto* session = dynamic_cast<pluginFileWriteSession*>(budget->fileWrite.get());
    const json::Value* tid = input.Get("transfer_id");
    if (!session || !tid || !tid->IsString() || tid->AsString().empty() || tid->AsString() != session->id) {
      return fwTransferNotFound();
    }
    if (operation == "abort") {
      session->Close();
      budget->fileWrite.reset();
      return fwResult({{"aborted", json::Value(true)}});
    }
    if (operation == "write") {
      const json::Value* bytes = input.Get("bytes");
      if (!bytes || !bytes->IsString() || bytes->AsString().size() > static_cast<size_t>(kMaxWriteChunkText)) {
        return marshalHostProblem("plugin.limit_exceeded", "Chunk too large", "write chunks must be at most 256 KiB");
      }
      auto chunk = base::Base64Decode(bytes->AsString());
      if (!chunk || chunk->size() > static_cast<size_t>(kMaxWriteChunkBytes)) {
        return marshalHostProblem("plugin.invalid_input", "Invalid bytes",
                                  "bytes must be base64 with at most 256 KiB decoded");
      }
      auto n = static_cast<int64_t>(chunk->size());
      if (session->size + n > session->limit || (session->total >= 1 && session->size + n > session->total)) {
        return marshalHostProblem("plugin.limit_exceeded", "File too large",
                                  "the transfer exceeds its declared or configured limit");
      }
      if (auto st = fwWriteAll(session->file, *chunk); !st) {
        // A short write may have left part of the chunk behind: the received count
        // stays what the file held before, and the tail is cut back to it.
        (void)::ftruncate(session->file, session->size);
        (void)::lseek(session->file, session->size, SEEK_SET);
        return runtime::hostProblemFromError(&st.error());
      }
      session->size += n;
      return fwResult({{"phase", json::Value("receiving")},
                       {"received", json::Value(static_cast<long long>(session->size))},
                       {"total", json::Value(static_cast<long long>(session->total))}});
    }
    // commit
    if (session->total >= 1 && session->size != session->total) {
      return marshalHostProblem("plugin.invalid_input", "Transfer incomplete", "received bytes do not match total");
    }
    if (::lseek(session->file, 0, SEEK_SET) < 0) {
      Error err = base::OsErr("seek", session->file_path, errno);
      return runtime::hostProblemFromError(&err);
    }
    sessionSource source(session->file);
    Result<FileWriteResult> written = session->mode == "create"
                                          ? backend->PluginFileCreate(ctx, session->path, source)
                                          : backend->PluginFileReplace(ctx, session->path, session->version, source);
    if (!written) {
      // The transfer stays open for another commit or an abort; the next commit reads
      // the file again from its start.
      (void)::lseek(session->file, session->size, SEEK_SET);
      Error mapped = pluginBinaryError(written.error());
      return runtime::hostProblemFromError(&mapped);
    }
    session->Close();
    budget->fileWrite.reset();
    return fwResult({{"phase", json::Value("committed")}, {"file", fileWriteResultValue(*written)}});
  }

  return marshalHostProblem("plugin.unsupported", "Unsupported file operation", operation);
}

}  // namespace zar::plugins::hostapi
