#include "executable/inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/fd.h"
#include "base/hash.h"
#include "base/huge_pages.h"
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

namespace {

// readSource up to the head: the path checks, the open, the metadata and the first
// bytes; the revision stays empty.
Result<base::Fd> openSourceHead(const base::Context& ctx, std::string_view root, std::string_view raw_rel,
                                InspectSource& src) {
  std::string rel = files::MustSlash(raw_rel);
  if (rel.empty() || base::HasPrefix(rel, "../") || rel.find("/../") != std::string::npos) {
    return Fail(files::ErrPathEscapes);
  }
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
  return fd;
}

// Streams the rest of fd into h; the count of bytes it hashed.
Result<int64_t> hashRest(int fd, base::Sha256& h, const std::string& path) {
  std::string buf(kHashBuffer, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) return total;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += n;
  }
}

// The memory of one wiped launch source, kept for the next launch: the system clears
// every page of a fresh 64 MiB buffer first, which costs about as long as hashing the
// program. Only zeros are ever kept here, and only one buffer of at most the default
// launch limit; smaller ones are the allocator's to reuse.
struct spareSourceBuffer {
  std::mutex mu;
  std::string bytes;
};
constexpr size_t kSpareMin = size_t(4) << 20;
constexpr size_t kSpareMax = static_cast<size_t>(kExecutableSourceBytes) + (size_t(1) << 20);

spareSourceBuffer& spare() {
  static spareSourceBuffer s;
  return s;
}

// An empty buffer with room for n bytes: the spare one when it is large enough, else a
// fresh one on huge pages.
std::string takeSourceBuffer(size_t n) {
  std::string out;
  if (n >= kSpareMin) {
    std::lock_guard lock(spare().mu);
    if (spare().bytes.capacity() >= n) out.swap(spare().bytes);
  }
  if (out.capacity() < n) base::ReserveHugePages(out, n);
  return out;
}

// Reads the rest of fd into bytes, which already hold the head, hashing each piece
// while it is still in the cache; the count read.
Result<size_t> readRestKeeping(int fd, base::Sha256& h, const InspectSource& src, std::string& bytes) {
  std::optional<Error> failed;
  bytes = takeSourceBuffer(static_cast<size_t>(src.Size));
  bytes.resize_and_overwrite(static_cast<size_t>(src.Size), [&](char* buf, size_t cap) {
    size_t at = src.Head.size();
    std::memcpy(buf, src.Head.data(), at);
    while (at < cap) {
      auto n = readFull(fd, buf + at, std::min(kHashBuffer, cap - at), src.Abs);
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0) break;
      h.Update(std::string_view(buf + at, *n));
      at += *n;
    }
    return at;
  });
  if (failed) return Fail(std::move(*failed));
  return bytes.size() - src.Head.size();
}

}  // namespace

void wipeBytes(std::string& bytes) {
  std::fill(bytes.begin(), bytes.end(), '\0');
  bytes.clear();
  if (bytes.capacity() >= kSpareMin && bytes.capacity() <= kSpareMax) {
    std::lock_guard lock(spare().mu);
    if (spare().bytes.capacity() < bytes.capacity()) spare().bytes.swap(bytes);
  }
  bytes.shrink_to_fit();
}

Result<InspectSource> readSource(const base::Context& ctx, std::string_view root, std::string_view rel) {
  KeptSource kept = ZAR_TRY(readSourceKeeping(ctx, root, rel, [](const InspectSource&) { return int64_t(-1); }));
  return std::move(kept.Facts);
}

Result<KeptSource> readSourceKeeping(const base::Context& ctx, std::string_view root, std::string_view rel,
                                     const std::function<int64_t(const InspectSource&)>& keep_up_to) {
  KeptSource out;
  InspectSource& src = out.Facts;
  base::Fd fd = ZAR_TRY(openSourceHead(ctx, root, rel, src));
  base::Sha256 h;
  h.Update(src.Head);
  int64_t hashed = static_cast<int64_t>(src.Head.size());
  const int64_t keep = keep_up_to(src);
  const bool keeping = keep >= 0 && src.Size <= keep;
  if (hashed < src.Size) {
    ZAR_CHECK(ctx.Err());
    ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (keeping) {
      auto n = readRestKeeping(fd.Get(), h, src, out.Bytes);
      if (!n) {
        wipeBytes(out.Bytes);
        return Fail(n.error());
      }
      hashed += static_cast<int64_t>(*n);
    }
    // Whatever lies past the size seen (a file that grew meanwhile) is hashed but not kept.
    auto rest = hashRest(fd.Get(), h, src.Abs);
    if (!rest) {
      wipeBytes(out.Bytes);
      return Fail(rest.error());
    }
    hashed += *rest;
  } else if (keeping) {
    out.Bytes = src.Head;
  }
  out.Whole = keeping && hashed == src.Size && static_cast<int64_t>(out.Bytes.size()) == hashed;
  src.Revision = h.FinalHex();
  return out;
}

Result<PeekedSource> PeekInspectSource(const base::Context& ctx, std::string_view root, std::string_view rel) {
  InspectSource src = ZAR_TRY(readSource(ctx, root, rel));
  return PeekedSource{src.Size, std::move(src.Revision), std::move(src.Head)};
}

Result<PeekedSource> PeekInspectHead(const base::Context& ctx, std::string_view root, std::string_view rel) {
  InspectSource src;
  base::Fd fd = ZAR_TRY(openSourceHead(ctx, root, rel, src));
  return PeekedSource{src.Size, {}, std::move(src.Head)};
}

Result<Manifest> InspectPathProject(const base::Context& ctx, std::string_view root, std::string_view project_root,
                                    std::string_view rel, PreviewSwitches previews, std::string_view salt) {
  ZAR_CHECK(ctx.Err());
  InspectSource src = ZAR_TRY(readSource(ctx, root, rel));
  return inspectSourceProject(ctx, root, project_root, rel, previews, salt, src);
}

Result<Manifest> inspectSourceProject(const base::Context& ctx, std::string_view root, std::string_view project_root,
                                      std::string_view rel, PreviewSwitches previews, std::string_view salt,
                                      const InspectSource& src) {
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
