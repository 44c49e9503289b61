#include "executable/inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "files/index/paths.h"

namespace zar::executable {

namespace {

// The stream buffer: large enough that the hash, not the system calls, sets the pace.
constexpr size_t kHashBuffer = 256 << 10;

}  // namespace

Result<size_t> readFull(int fd, char* buf, size_t want, const std::string& path) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<InspectSource> readSource(const base::Context& ctx, std::string_view root, std::string_view raw_rel) {
  std::string rel = files::MustSlash(raw_rel);
  if (rel.empty() || base::HasPrefix(rel, "../") || rel.find("/../") != std::string::npos) {
    return Fail(files::ErrPathEscapes);
  }
  InspectSource src;
  src.Abs = files::AbsFromRel(root, rel);
  if (!files::WithinVolume(root, src.Abs)) return Fail(files::ErrPathEscapes);
  ZAR_CHECK(ctx.Err());

  base::Fd fd(::open(src.Abs.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Fail(files::ErrNotFound);
    return Fail(base::OsErr("open", src.Abs, errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(base::OsErr("stat", src.Abs, errno));
  if (S_ISDIR(st.st_mode)) return Fail(files::ErrIsDirectory);
  src.Size = st.st_size;

  src.Head.resize(kInspectHeadBytes);
  size_t got = ZAR_TRY(readFull(fd.Get(), src.Head.data(), kInspectHeadBytes, src.Abs));
  src.Head.resize(got);
  base::Sha256 h;
  h.Update(src.Head);
  if (static_cast<int64_t>(got) < src.Size) {
    ZAR_CHECK(ctx.Err());
    ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::string buf(kHashBuffer, '\0');
    for (;;) {
      ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(base::OsErr("read", src.Abs, errno));
      }
      if (n == 0) break;
      h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  }
  src.Revision = h.FinalHex();
  return src;
}

Result<PeekedSource> PeekInspectSource(const base::Context& ctx, std::string_view root, std::string_view rel) {
  InspectSource src = ZAR_TRY(readSource(ctx, root, rel));
  return PeekedSource{src.Size, std::move(src.Revision), std::move(src.Head)};
}

Result<Manifest> InspectPathProject(const base::Context& ctx, std::string_view root, std::string_view project_root,
                                    std::string_view rel, PreviewSwitches previews, std::string_view salt) {
  ZAR_CHECK(ctx.Err());
  InspectSource src = ZAR_TRY(readSource(ctx, root, rel));
  const ProviderDef* p = MatchProviderForPreviews(rel, src.Head, previews);
  if (!p) return Fail(ProblemErr(kProblemParse, "unsupported executable format", src.Revision));
  ZAR_CHECK(ctx.Err());

  InspectRequest req;
  req.Ctx = ctx;
  req.Root = std::string(root);
  req.ProjectRoot = std::string(project_root);
  req.Rel = std::string(rel);
  req.Abs = src.Abs;
  req.Size = src.Size;
  req.SourceSHA256 = src.Revision;
  req.Head = src.Head;
  req.Previews = previews;
  req.ArtifactsSalt = std::string(salt);
  auto m = p->Inspect(req);
  if (!m) return Fail(ProblemWithRevision(m.error(), src.Revision));
  m->Schema = std::string(kManifestSchema);
  m->Source = {std::string(rel), src.Size, src.Revision};
  if (m->Provider.ID.empty()) m->Provider.ID = p->ID;
  if (m->Provider.Version.empty()) m->Provider.Version = p->Version;
  return std::move(*m);
}

}  // namespace zar::executable
