// The folder transport.
#include "remotes/folder/folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/fd.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "remotes/contenthash.h"
#include "remotes/store/store.h"
#include "remotes/transfer.h"

namespace zar::remotes {

namespace {

// True when one of the folders is the other or lies inside it.
bool overlaps(std::string_view a, std::string_view b) { return base::HasPathPrefix(a, b) || base::HasPathPrefix(b, a); }

}  // namespace

Result<std::string> NormalizeFolderPath(std::string_view project_root, std::string_view endpoint) {
  const std::string_view t = base::TrimSpace(endpoint);
  if (t.empty() || !base::IsAbs(t)) return Fail(ErrInvalidEndpoint);
  const std::string root = ZAR_TRY(base::Abs(project_root));
  const std::string folder = base::Clean(t);
  // A folder that holds the project would let a prefix naming the project write into
  // it, its .zevarizov included; so containing is refused as well as lying inside.
  if (overlaps(folder, root)) return Fail(ErrFolderInsideProject);
  // Links can make different texts name the same folder: compare where both really are.
  // Of the endpoint the longest existing part is resolved (a dangling link as what it
  // names), since a remote folder may not have been created yet.
  const std::string real_root = ZAR_TRY(base::EvalSymlinks(root));
  const std::string real_folder = ZAR_TRY(files::ConfineToVolume("/", "", folder));
  if (overlaps(real_folder, real_root) || overlaps(real_folder, root) || overlaps(folder, real_root)) {
    return Fail(ErrFolderInsideProject);
  }
  return folder;
}

Result<std::shared_ptr<Folder>> OpenFolder(const std::string& project_root, const Remote& remote) {
  std::string root = ZAR_TRY(NormalizeFolderPath(project_root, remote.Endpoint));
  return std::make_shared<Folder>(std::move(root));
}

Result<std::string> Folder::abs(std::string_view key) const {
  const std::string k = normalizePrefix(key);
  if (k.empty()) return Fail(ErrInvalidBinding);
  for (const std::string& seg : base::Split(k, "/")) {
    if (seg.empty() || seg == "." || seg == "..") return Fail(files::ErrPathEscapes);
  }
  return root_ + "/" + k;
}

Status Folder::EnsureBucket(const base::Context&, std::string_view) { return base::MkdirAll(root_, 0755); }

Status Folder::GetTo(const base::Context&, std::string_view, std::string_view key, Sink& sink) {
  const std::string path = ZAR_TRY(abs(key));
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Fail(ErrObjectNotFound);
    return Fail(base::OsErr("open", path, errno));
  }
  std::string buf(size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) return {};
    ZAR_CHECK(sink.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
}

Result<std::vector<ListedObject>> Folder::List(const base::Context&, std::string_view, std::string_view prefix) {
  std::string_view p = prefix;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const std::string want(p);

  std::vector<ListedObject> out;
  std::optional<Error> failed;
  base::Walk(root_, [&](const std::string& path, const base::DirEntry& entry, const Error* err) {
    if (err != nullptr) {
      // The folder, or a part of it, went away: what was gathered is the answer.
      if (!err->Is(base::ErrNotExist)) failed = *err;
      return base::WalkAction::Stop;
    }
    if (entry.IsDir()) return base::WalkAction::Continue;
    // An interrupted transfer is no object: listing it would let a pull copy half a file.
    if (isSyncTemp(base::Base(path))) return base::WalkAction::Continue;
    auto info = base::Lstat(path);
    if (!info) {
      if (info.error().Is(base::ErrNotExist)) return base::WalkAction::Continue;
      failed = info.error();
      return base::WalkAction::Stop;
    }
    if (!info->IsRegular()) return base::WalkAction::Continue;
    auto key = files::RelSlash(root_, path);
    if (!key) {
      failed = key.error();
      return base::WalkAction::Stop;
    }
    if (!want.empty() && *key != want && !key->starts_with(want + "/")) return base::WalkAction::Continue;
    auto sum = hashFile(path, "md5");
    if (!sum) {
      failed = sum.error();
      return base::WalkAction::Stop;
    }
    out.push_back(ListedObject{.Key = std::move(*key), .Size = info->size, .ETag = std::move(*sum)});
    return base::WalkAction::Continue;
  });
  if (failed) return Fail(*failed);
  return out;
}

Result<std::string> Folder::Put(const base::Context&, std::string_view, std::string_view key, Reader& reader,
                                int64_t, const PutCond&) {
  const std::string target = ZAR_TRY(abs(key));
  const std::string dir = base::Dir(target);
  ZAR_CHECK(base::MkdirAll(dir, 0755));
  SyncTempFile tmp = ZAR_TRY(SyncTempFile::Create(dir));
  base::Md5 md5;
  std::string buf(size_t{1} << 20, '\0');
  for (;;) {
    const size_t n = ZAR_TRY(reader.Read(buf.data(), buf.size()));
    if (n == 0) break;
    const std::string_view chunk(buf.data(), n);
    md5.Update(chunk);
    ZAR_CHECK(tmp.Write(chunk));
  }
  ZAR_CHECK(tmp.Close());
  // One rename, so a reader of the folder sees the old file or the new one, never a part.
  ZAR_CHECK(tmp.RenameOver(target));
  return md5.FinalHex();
}

}  // namespace zar::remotes
