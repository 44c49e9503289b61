#include "app/binary/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "app/binary/faults.h"
#include "app/binary/stage.h"
#include "base/fsutil.h"
#include "base/ids.h"
#include "base/json_record.h"
#include "base/oserror.h"
#include "base/pathutil.h"

namespace zar::app {

namespace {

bool isHexLower(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes path; one already gone is fine.
Status removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", path, errno));
  return {};
}

}  // namespace

bool isBinaryJournalName(std::string_view name) { return name.starts_with("commit-") && name.ends_with(".json"); }

std::string binaryJournalID(std::string_view name) {
  if (!isBinaryJournalName(name)) return {};
  std::string_view id = name.substr(7, name.size() - 7 - 5);
  if (id.size() != 16 || !isHexLower(id)) return {};
  return std::string(id);
}

Result<std::string> writeBinaryCommitJournal(const std::string& volume_root, const binaryCommitJournal& j) {
  std::string dir = ZAR_TRY(binaryStageDir(volume_root));
  std::string id = ZAR_TRY(base::RandomHex(16));
  std::string body = ZAR_TRY(json::Encode(j));
  std::string final_path = base::Join(dir, "commit-" + id + ".json");
  auto [fd, tmp] = ZAR_TRY(createBinaryTemp(dir, "commit-*.tmp"));
  auto fail = [&, fd = fd, tmp = tmp](Error e, bool open) -> Result<std::string> {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    ::unlink(final_path.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail(base::OsErr("chmod", tmp, errno), true);
  if (auto st = base::WriteAllFd(fd, body, tmp); !st) return fail(st.error(), true);
  if (auto st = binaryFault("journal-write"); !st) return fail(st.error(), true);
  if (::fsync(fd) != 0) return fail(base::OsErr("fsync", tmp, errno), true);
  if (::close(fd) != 0) return fail(base::OsErr("close", tmp, errno), false);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return fail(base::OsErr("rename", tmp, errno), false);
  // The journal must outlive a crash as surely as the change it announces.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(base::OsErr("open", dir, errno), false);
  int synced = ::fsync(dfd);
  int code = errno;
  ::close(dfd);
  if (synced != 0) return fail(base::OsErr("fsync", dir, code), false);
  return final_path;
}

Status removeBinaryPrevious(trash::Store& st, const std::string& project_root, std::string_view id) {
  if (auto del = st.Delete(id); !del && !del.error().Is(trash::ErrNotFound)) return del;
  return removeIfThere(trash::PayloadPath(project_root, id));
}

Status cleanupOrphanBinaryStages(const std::string& root, int64_t now_ns) {
  std::string dir = base::Join(root, ".zevarizov", kBinaryStageFolder);
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (entries.error().Is(base::ErrNotExist)) return {};
    return Fail(entries.error());
  }
  auto describe = [](const std::string& path) -> Result<std::optional<base::FileInfo>> {
    auto info = base::Lstat(path);
    if (info) return std::optional<base::FileInfo>(*info);
    if (info.error().Is(base::ErrNotExist)) return std::optional<base::FileInfo>();
    return Fail(info.error());
  };
  for (const auto& e : *entries) {
    const std::string& name = e.name;
    std::string path = base::Join(dir, name);
    if (name.ends_with(".lease")) {
      auto info = ZAR_TRY(describe(path));
      if (!info) continue;
      std::string owner = path.substr(0, path.size() - 6);
      if (!base::Exists(owner) && now_ns - info->mtime_ns > kBinaryLeaseStaleNs) ZAR_CHECK(removeIfThere(path));
      continue;
    }
    bool stage = name.starts_with("upload-") && name.ends_with(".stage");
    bool snapshot = name.starts_with("read-") && name.ends_with(".snapshot");
    if (stage || snapshot) {
      auto info = ZAR_TRY(describe(path));
      if (!info || !info->IsRegular()) continue;
      auto lease = ZAR_TRY(describe(path + ".lease"));
      bool keep;
      if (lease && lease->IsRegular()) {
        keep = now_ns - lease->mtime_ns <= kBinaryLeaseStaleNs || now_ns - info->mtime_ns <= kBinaryLeaseStaleNs;
      } else {
        keep = now_ns - info->mtime_ns <= kBinaryUnleasedStaleNs;
      }
      if (keep) continue;
      ZAR_CHECK(removeIfThere(path));
      ZAR_CHECK(removeIfThere(path + ".lease"));
      continue;
    }
    // A temporary journal is written and renamed within one commit; one that stayed an
    // hour belongs to a writer that died, and nothing ever reads it.
    if (name.starts_with("commit-") && name.ends_with(".tmp") && e.type != base::FileType::Directory) {
      auto info = ZAR_TRY(describe(path));
      if (info && info->IsRegular() && now_ns - info->mtime_ns > kBinaryUnleasedStaleNs) ZAR_CHECK(removeIfThere(path));
    }
  }
  return {};
}

}  // namespace zar::app
