#include "app/plugins/job_commit.h"

#include "app/core/core.h"
#include "app/errors.h"
#include "app/save/project_saves.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"

namespace zar::app {
namespace {

using plugins::JobArtifactWriteResult;
using plugins::jobs::JobFingerprint;

constexpr size_t kMaxSidecarBytes = 1 << 20;

std::string textMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.Get(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

bool emptyParameters(const JobFingerprint& f) {
  return !f.Parameters || !f.Parameters->IsObject() || f.Parameters->Size() == 0;
}

// The batch of one EngineJobCommit, known to it by its owner.
class engineArtifactBatch final : public plugins::JobArtifactBatch {
 public:
  engineArtifactBatch(const EngineJobCommit* owner, Core& core, ProjectSaves& saves)
      : owner_(owner), core_(core), saves_(saves) {}

  Status Commit(const base::Context& ctx) override {
    IndexEvent ev;
    {
      auto lk = core_.lock();
      ev = ZAR_TRY(saves_.commitConvertedLocked(ctx, files_));
    }
    if (!ev.Reason.empty()) core_.events().publish(ev);
    return {};
  }

  const EngineJobCommit* owner_;
  Core& core_;
  ProjectSaves& saves_;
  ConvertedBatch files_;
};

// The batch of backend that ctx carries, if any.
engineArtifactBatch* batchOf(const base::Context& ctx, const EngineJobCommit* backend) {
  const auto* held = ctx.Value<std::shared_ptr<plugins::JobArtifactBatch>>(plugins::kJobArtifactBatchKey);
  if (!held || !*held) return nullptr;
  auto* batch = dynamic_cast<engineArtifactBatch*>(held->get());
  return batch && batch->owner_ == backend ? batch : nullptr;
}

}  // namespace

std::shared_ptr<plugins::JobArtifactBatch> EngineJobCommit::OpenArtifactBatch() {
  return std::make_shared<engineArtifactBatch>(this, core_, saves_);
}

std::string jobArtifactMetaPath(std::string_view path) {
  if (path.empty()) return {};
  if (path.ends_with(".meta.json")) return std::string(path);
  size_t slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(folder) + std::string(name) + ".meta.json";
}

JobFingerprint asJobFingerprint(const json::Value* fingerprint) {
  JobFingerprint f;
  if (!fingerprint || !fingerprint->IsObject()) return f;
  f.SourceSHA256 = textMember(*fingerprint, "source_sha256");
  f.ProcessorID = textMember(*fingerprint, "processor_id");
  f.ProcessorVersion = textMember(*fingerprint, "processor_version");
  if (const json::Value* p = fingerprint->Get("parameters"); p && p->IsObject()) f.Parameters = *p;
  return f;
}

bool fingerprintEqual(const JobFingerprint& a, const JobFingerprint& b) {
  if (a.SourceSHA256 != b.SourceSHA256 || a.ProcessorID != b.ProcessorID || a.ProcessorVersion != b.ProcessorVersion) {
    return false;
  }
  if (emptyParameters(a) || emptyParameters(b)) return emptyParameters(a) && emptyParameters(b);
  // The key holds the parameters in the one canonical form (sorted, numbers as doubles);
  // with equal strings, equal keys mean equal parameters.
  JobFingerprint ka = a, kb = b;
  ka.SourceSHA256 = kb.SourceSHA256 = "x";
  return plugins::jobs::fingerprintKey(ka) == plugins::jobs::fingerprintKey(kb);
}

Result<JobArtifactWriteResult> EngineJobCommit::CommitJobArtifact(const base::Context& ctx,
                                                                  const plugins::JobArtifactWrite& write) {
  std::string path = files::MustSlash(write.Path);
  if (path.empty()) return Fail("artifact path is required");
  // A read-only server changes no project file, whoever asks.
  {
    auto lk = core_.lock();
    if (core_.cfgLocked().Server.ReadOnly) return Fail(plugins::PluginReadOnlyMode());
  }
  if (write.Overwrite == "replace") return commitReplace(ctx, path, write.Data);
  return commitNever(ctx, path, write.Data);
}

Result<JobArtifactWriteResult> EngineJobCommit::commitNever(const base::Context& ctx, const std::string& path,
                                                            std::string_view data) {
  std::pair<std::string, resolvedPath> target;
  {
    auto lk = core_.lock();
    target = ZAR_TRY(core_.writableAbsLocked(path));
  }
  const auto& [abs, rp] = target;
  Result<base::FileInfo> there = base::Lstat(abs);
  if (there) return Fail(Errorf("%w: %s", ErrDestinationExists, rp.canonical));
  if (!there.error().Is(base::ErrNotExist)) return std::unexpected(there.error());
  if (engineArtifactBatch* batch = batchOf(ctx, this)) {
    auto lk = core_.lock();
    ZAR_CHECK(saves_.addConvertedLocked(batch->files_, rp, abs, data, path));
    return JobArtifactWriteResult{rp.canonical, false};
  }
  IndexEvent ev;
  {
    auto lk = core_.lock();
    ev = ZAR_TRY(saves_.writeConvertedLocked(ctx, rp, abs, data, path));
  }
  if (!ev.Reason.empty()) core_.events().publish(ev);
  return JobArtifactWriteResult{rp.canonical, false};
}

Result<JobArtifactWriteResult> EngineJobCommit::commitReplace(const base::Context& ctx, const std::string& path,
                                                              std::string_view data) {
  Result<resolvedPath> resolved = [&] {
    auto lk = core_.lock();
    return core_.resolveLocked(path);
  }();
  if (!resolved) {
    if (resolved.error().Is(files::ErrNotFound)) return commitNever(ctx, path, data);
    return std::unexpected(resolved.error());
  }
  std::string abs = ZAR_TRY(files::WritableZarPath(resolved->root, resolved->volume, resolved->rel));
  Result<base::FileInfo> there = base::Lstat(abs);
  if (!there) {
    if (there.error().Is(base::ErrNotExist)) return commitNever(ctx, path, data);
    return std::unexpected(there.error());
  }
  SaveResult saved = ZAR_TRY(saves_.Save(ctx, path, data, Precondition{}));
  return JobArtifactWriteResult{saved.Path.empty() ? resolved->canonical : saved.Path, false};
}

Result<std::optional<std::string>> EngineJobCommit::artifactFile(std::string_view raw_path) {
  std::string path = files::MustSlash(raw_path);
  if (path.empty()) return std::optional<std::string>();
  Result<std::pair<std::string, resolvedPath>> target = [&] {
    auto lk = core_.lock();
    return core_.writableAbsLocked(path);
  }();
  if (!target) {
    if (target.error().Is(files::ErrNotFound)) return std::optional<std::string>();
    return std::unexpected(target.error());
  }
  return std::optional<std::string>(std::move(target->first));
}

Result<bool> EngineJobCommit::ArtifactExists(const base::Context&, std::string_view raw_path) {
  std::optional<std::string> file = ZAR_TRY(artifactFile(raw_path));
  if (!file) return false;
  Result<base::FileInfo> there = base::Lstat(*file);
  if (!there) {
    if (there.error().Is(base::ErrNotExist)) return false;
    return std::unexpected(there.error());
  }
  return true;
}

Result<bool> EngineJobCommit::ArtifactHolds(const base::Context&, std::string_view raw_path, std::string_view bytes) {
  std::optional<std::string> file = ZAR_TRY(artifactFile(raw_path));
  if (!file) return false;
  // A longer file is refused by its size, never read whole.
  Result<std::string> there = base::ReadFileLimited(*file, bytes.size());
  if (!there) {
    if (there.error().Is(base::ErrNotExist) || there.error().Is(base::ErrTooLarge)) return false;
    return std::unexpected(there.error());
  }
  return *there == bytes;
}

Result<bool> EngineJobCommit::ArtifactFingerprintMatches(const base::Context&, std::string_view raw_path,
                                                         const JobFingerprint& fingerprint) {
  std::string path = files::MustSlash(raw_path);
  if (path.empty()) return false;
  std::string sidecar = jobArtifactMetaPath(path);
  Result<std::pair<std::string, resolvedPath>> target = [&] {
    auto lk = core_.lock();
    return core_.writableAbsLocked(sidecar);
  }();
  if (!target) {
    if (target.error().Is(files::ErrNotFound)) return false;
    return std::unexpected(target.error());
  }
  Result<std::string> text = base::ReadFileLimited(target->first, kMaxSidecarBytes);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return false;
    return std::unexpected(text.error());
  }
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || !doc->IsObject()) return false;
  return fingerprintEqual(asJobFingerprint(doc->Get("fingerprint")), fingerprint);
}

}  // namespace zar::app
