#include "files/index/tree.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "platform/fd.h"

namespace zar::files {
namespace {

constexpr size_t kTreeChunk = 65536;

struct CopyState {
  int64_t bytes = 0;
  int64_t entries = 0;
  std::string current;
  const TreeProgress* progress = nullptr;

  void report() {
    if (*progress) (*progress)(bytes, entries, current);
  }
};

// Whether something now exists at the destination that a failed copy must remove.
struct CopyResult {
  bool created = false;
  Status status;
};

Status cancelled(const base::Context& ctx) { return ctx.Done() ? ctx.Err() : Status{}; }

Result<std::string> readLinkText(const std::string& path) {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(base::OsErr("readlink", path, errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Status writeAll(int fd, const std::string& path, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

CopyResult copyFileContext(const base::Context& ctx, const std::string& src, const std::string& dst, uint32_t mode,
                           CopyState& state) {
  platform::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return {false, Fail(base::OsErr("open", src, errno))};
  platform::Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777));
  if (!out) return {false, Fail(base::OsErr("open", dst, errno))};
  std::vector<char> buf(kTreeChunk);
  for (;;) {
    if (ctx.Done()) return {true, ctx.Err()};
    ssize_t n = ::read(in.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {true, Fail(base::OsErr("read", src, errno))};
    }
    if (n == 0) break;
    if (auto st = writeAll(out.Get(), dst, buf.data(), static_cast<size_t>(n)); !st) return {true, st};
    state.bytes += n;
    state.current = src;
    state.report();
  }
  // A failed close can be the first report of a failed write (quota, NFS).
  if (::close(out.Release()) != 0) return {true, Fail(base::OsErr("close", dst, errno))};
  state.entries++;
  state.current = src;
  state.report();
  return {true, cancelled(ctx)};
}

CopyResult copyAnyContext(const base::Context& ctx, const std::string& src, const std::string& dst,
                          CopyState& state) {
  if (ctx.Done()) return {false, ctx.Err()};
  auto st = base::Lstat(src);
  if (!st) return {false, Fail(st.error())};
  if (st->IsSymlink()) {
    auto target = readLinkText(src);
    if (!target) return {false, Fail(target.error())};
    if (::symlink(target->c_str(), dst.c_str()) != 0) return {false, Fail(base::OsErr("symlink", dst, errno))};
    state.entries++;
    state.current = src;
    state.report();
    return {true, cancelled(ctx)};
  }
  if (st->IsDir()) {
    if (::mkdir(dst.c_str(), st->mode & 0777) != 0) return {false, Fail(base::OsErr("mkdir", dst, errno))};
    auto names = base::ReadDirNames(src);
    if (!names) return {true, Fail(names.error())};
    for (const std::string& name : *names) {
      CopyResult r = copyAnyContext(ctx, base::Join(src, name), base::Join(dst, name), state);
      if (!r.status) return {true, r.status};
    }
    return {true, cancelled(ctx)};
  }
  if (!st->IsRegular()) return {false, Fail(ErrNotRegular)};
  return copyFileContext(ctx, src, dst, st->mode, state);
}

// A folder copied into itself would list its own copy again and again until the
// path grew too long; refuse it before anything is made.
Status refuseCopyIntoItself(const std::string& src, const std::string& dst) {
  auto st = base::Lstat(src);
  if (!st || !st->IsDir()) return {};
  auto real_src = base::EvalSymlinks(src);
  auto real_parent = base::EvalSymlinks(base::Dir(dst));
  if (!real_src || !real_parent) return {};
  if (base::HasPathPrefix(base::Join(*real_parent, base::Base(dst)), *real_src))
    return Fail(Errorf("files: cannot copy %s into itself", src));
  return {};
}

// The entry line of one tree entry: name, mode word, size, time and link target,
// each followed by a zero byte.
Status writeTreeEntry(base::Sha256& digest, const std::string& name, const std::string& full,
                      const base::FileInfo& fi) {
  uint64_t word = fi.mode & 0777;
  if (fi.IsDir()) word += 2147483648ull;
  if (fi.IsSymlink()) word += 134217728ull;
  std::string line = name;
  line += '\0';
  line += std::to_string(word);
  line += '\0';
  line += std::to_string(fi.size);
  line += '\0';
  line += std::to_string(fi.mtime_ns);
  line += '\0';
  if (fi.IsSymlink()) {
    auto target = readLinkText(full);
    if (!target) return Fail(target.error());
    line += *target;
    line += '\0';
  }
  digest.Update(line);
  return {};
}

}  // namespace

Status CopyContext(const base::Context& ctx, const std::string& src, const std::string& dst,
                   const TreeProgress& progress) {
  ZAR_CHECK(refuseCopyIntoItself(src, dst));
  CopyState state;
  state.progress = &progress;
  CopyResult r = copyAnyContext(ctx, src, dst, state);
  if (r.status) return {};
  if (!r.created) return r.status;
  Status rm = base::RemoveAll(dst);
  if (rm) return r.status;
  return Fail(Join({r.status.error(), rm.error()}));
}

Status relocate(const std::string& src, const std::string& dst, bool skip_rename) {
  if (!skip_rename) {
    // Without replacing, so that a move behaves the same whether or not it crosses devices.
    Status st = RenameNoReplace(src, dst);
    if (st) return {};
    if (base::OsCode(st.error()) != EXDEV) return st;
  }
  ZAR_CHECK(CopyContext(base::Context::Background(), src, dst));
  return base::RemoveAll(src);
}

Result<TreeSnapshot> SnapshotTreeContext(const base::Context& ctx, const std::string& root,
                                         const TreeProgress& progress) {
  if (ctx.Done()) return Fail(ctx.Err().error());
  base::FileInfo root_info = ZAR_TRY(base::Lstat(root));
  base::Sha256 digest;
  ZAR_CHECK(writeTreeEntry(digest, ".", root, root_info));
  TreeSnapshot snap;
  if (!root_info.IsDir()) {
    snap.Bytes = root_info.IsSymlink() ? 0 : root_info.size;
    snap.Files = 1;
    std::string raw = digest.FinalRaw();
    std::memcpy(snap.Signature.data(), raw.data(), snap.Signature.size());
    return snap;
  }
  // The walk reports children as the cleaned root joined with the rest.
  std::string prefix = base::Clean(root);
  size_t cut = prefix == "/" ? 1 : prefix.size() + 1;
  std::optional<Error> failure;
  bool first = true;
  base::Walk(root, [&](const std::string& path, const base::DirEntry&, const Error* err) {
    if (ctx.Done()) {
      failure = ctx.Err().error();
      return base::WalkAction::Stop;
    }
    if (err) {
      failure = *err;
      return base::WalkAction::Stop;
    }
    if (first) {  // the root, already described
      first = false;
      return base::WalkAction::Continue;
    }
    auto fi = base::Lstat(path);
    if (!fi) {
      failure = fi.error();
      return base::WalkAction::Stop;
    }
    std::string name = path.size() > cut ? path.substr(cut) : path;
    if (auto st = writeTreeEntry(digest, name, path, *fi); !st) {
      failure = st.error();
      return base::WalkAction::Stop;
    }
    if (!fi->IsDir()) {
      snap.Files++;
      if (!fi->IsSymlink()) snap.Bytes += fi->size;
      if (progress) progress(snap.Bytes, snap.Files, path);
    }
    return base::WalkAction::Continue;
  });
  if (failure) return Fail(*failure);
  if (ctx.Done()) return Fail(ctx.Err().error());
  std::string raw = digest.FinalRaw();
  std::memcpy(snap.Signature.data(), raw.data(), snap.Signature.size());
  return snap;
}

Result<int64_t> TreeSizeContext(const base::Context& ctx, const std::string& root) {
  TreeSnapshot snap = ZAR_TRY(SnapshotTreeContext(ctx, root));
  return snap.Bytes;
}

Status RenameNoReplace(const std::string& src, const std::string& dst) {
  // A zero byte would silently shorten the path the kernel sees.
  if (src.find('\0') != std::string::npos || dst.find('\0') != std::string::npos)
    return Fail(base::OsErr("rename", src, EINVAL));
  return base::RenameNoReplace(src, dst);
}

}  // namespace zar::files
