// Preview candidates: whether a project file is offered an executable preview, and the
// preview itself, answered from the caches without reading the file when they can.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/core/core.h"
#include "app/executable/project_executables.h"
#include "base/fd.h"
#include "base/oserror.h"
#include "plugins/host/host.h"

namespace zar::app {

namespace pc = plugins::contrib;

namespace {

// The first bytes of a regular file, no more than the inspection head.
Result<std::string> readHead(const std::string& abs) {
  base::Fd fd(::open(abs.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::OsErr("open", abs, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(base::OsErr("stat", abs, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("%s is not a regular file", abs));
  std::string head(executable::kInspectHeadBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd.Get(), head.data() + got, head.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", abs, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return head;
}

}  // namespace

Result<ExecutablePreviewResult> ProjectExecutables::ExecutablePreview(const base::Context& ctx,
                                                                       std::string_view path) {
  resolvedPath rp = ZAR_TRY(core_.resolveIO(path));
  ZAR_CHECK(ctx.Err());
  ExecutablePreviewResult out;
  const executable::PreviewSwitches previews = previewSwitches();
  auto started = std::chrono::steady_clock::now();
  files::Record rec = fileRecordForExecutable(rp.volume, rp.rel);
  out.Timings.SQLite += std::chrono::steady_clock::now() - started;

  std::shared_ptr<plugins::Host> h = host();
  bool claimed = executable::MatchProviderForPreviews(rp.rel, "", previews) != nullptr;
  if (h) {
    CachedInspect cached = ZAR_TRY(tryInspectExecutablePluginCache(rp.root, rp.rel, &out.Timings, rec));
    if (cached.Hit) {
      out.Eligible = true;
      out.Manifest = std::move(cached.Manifest);
      return out;
    }
    if (!claimed) claimed = pc::MatchExecutableContribution(h.get(), rp.rel, "", files::Record{}).has_value();
  }
  if (!claimed) return out;

  started = std::chrono::steady_clock::now();
  auto peeked = executable::PeekInspectSource(ctx, rp.root, rp.rel);
  out.Timings.Read += std::chrono::steady_clock::now() - started;
  if (!peeked) return out;
  bool by_head = executable::MatchProviderForPreviews(rp.rel, peeked->Head, previews) != nullptr;
  if (!by_head && h) by_head = pc::MatchExecutableContribution(h.get(), rp.rel, peeked->Head, rec).has_value();
  if (!by_head) return out;

  std::string salt = ZAR_TRY(ensureExecSalt());
  out.Manifest = ZAR_TRY(inspectExecutablePluginWithSource(ctx, rp.root, rp.volume, rp.rel, previews, salt, rec,
                                                           *peeked, &out.Timings));
  out.Eligible = true;
  return out;
}

Result<ExecutablePreviewCandidate> ProjectExecutables::ExecutablePreviewCandidateForFile(const base::Context& ctx,
                                                                                         std::string_view path) {
  ZAR_CHECK(ctx.Err());
  resolvedPath rp = ZAR_TRY(core_.resolveIO(path));
  ExecutablePreviewCandidate out;
  auto head = readHead(rp.abs);
  if (!head) return out;
  if (const executable::ProviderDef* p = executable::MatchProviderForPreviews(rp.rel, *head, previewSwitches())) {
    out.Eligible = true;
    out.Provider = ExecutableCandidateName{p->ID, p->ID};
    return out;
  }
  std::shared_ptr<plugins::Host> h = host();
  if (!h) return out;
  files::Record rec = fileRecordForExecutable(rp.volume, rp.rel);
  auto c = pc::MatchExecutableContribution(h.get(), rp.rel, *head, rec);
  if (!c) return out;
  out.Eligible = true;
  out.Provider = ExecutableCandidateName{c->ProviderID(), c->Title};
  return out;
}

}  // namespace zar::app
