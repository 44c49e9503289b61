// The private stage folders of the jobs and the recovery pass at open: a stage root per
// volume marked by its OWNER file, one job-<id> folder per job and volume, and the
// decisions that finish or undo each held source a crash left behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "app/core/core.h"
#include "app/fileops/file_operations.h"
#include "base/fsutil.h"
#include "base/json_record.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "files/index/tree.h"

namespace zar::app {

namespace {

// Manifests and notices are a few kilobytes; anything near this is not one of ours.
constexpr size_t kRecordReadLimit = size_t{16} << 20;

// The entry as it is: absent (nullopt), or its description.
Result<std::optional<base::FileInfo>> inspect(const std::string& path) {
  auto info = base::Lstat(path);
  if (info) return std::optional<base::FileInfo>(*info);
  if (info.error().Is(base::ErrNotExist)) return std::optional<base::FileInfo>();
  return Fail(info.error());
}

Status writeOwnerMarker(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  std::string_view data = kFileOperationOwnerText;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = base::OsErr("write", path, n < 0 ? errno : EIO);
      ::close(fd);
      return Fail(err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(base::OsErr("close", path, errno));
  return {};
}

// path lies inside folder (or is it), lexically.
bool inside(const std::string& folder, const std::string& path) {
  auto rel = files::RelSlash(folder, path);
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../");
}

bool insideSomeVolume(const std::vector<std::string>& roots, const std::string& path) {
  for (const auto& r : roots) {
    if (inside(r, path)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> fileOperationStageDir(const std::string& volume_root) {
  auto real = base::EvalSymlinks(volume_root);
  if (!real) return Fail(real.error());
  std::string dir = base::Clean(*real);
  bool fresh = false;
  for (std::string_view level : {std::string_view(".zevarizov"), kFileOperationStageFolder}) {
    dir = base::Join(dir, level);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(base::OsErr("lstat", dir, errno));
      if (::mkdir(dir.c_str(), 0700) == 0) {
        if (level == kFileOperationStageFolder) fresh = true;
      } else if (errno != EEXIST) {
        return Fail(base::OsErr("mkdir", dir, errno));
      }
      if (::lstat(dir.c_str(), &st) != 0) return Fail(base::OsErr("lstat", dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(files::ErrPathEscapes);
  }
  if (fresh) {
    ZAR_CHECK(writeOwnerMarker(base::Join(dir, kFileOperationOwnerFile)));
  } else {
    ZAR_CHECK(verifyFileOperationStageMarker(dir));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(base::OsErr("chmod", dir, errno));
  return dir;
}

Status verifyFileOperationStageMarker(const std::string& stage_root) {
  const std::string marker = base::Join(stage_root, kFileOperationOwnerFile);
  auto info = ZAR_TRY(base::Lstat(marker));
  if (!info.IsRegular()) return Fail(Errorf("file operation stage marker is not a regular file: %s", marker));
  // One byte past the marker is enough to tell it from a longer file.
  auto text = ZAR_TRY(base::ReadFileLimited(marker, kFileOperationOwnerText.size() + 1));
  if (text != kFileOperationOwnerText) {
    return Fail(Errorf("file operation stage directory has an unknown owner: %s", stage_root));
  }
  return {};
}

Result<std::string> createFileOperationStage(const std::string& volume_root, std::string_view job_id) {
  auto made = [&]() -> Result<std::string> {
    auto root = ZAR_TRY(fileOperationStageDir(volume_root));
    std::string stage = base::Join(root, "job-" + std::string(job_id));
    if (::mkdir(stage.c_str(), 0700) != 0) return Fail(base::OsErr("mkdir", stage, errno));
    return stage;
  }();
  if (!made) return Fail(Errorf("create file operation stage: %w", made.error()));
  return made;
}

Status removeFileOperationStages(const std::vector<std::string>& stages) {
  std::vector<Error> errs;
  for (const auto& s : stages) {
    if (auto st = base::RemoveAll(s); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(Join(std::move(errs)));
}

Status FileOperationJobs::recordFileOperationRecovery(const std::string& stage_root, std::string_view job_folder,
                                                      size_t index, const heldFileOperationSource& held) {
  app::FileOperationStatus n;
  n.ID = fmt::format("recovery-{}-{}", job_folder, index);
  n.Kind = held.Kind.empty() ? "move" : held.Kind;
  n.State = "failed";
  n.Phase = "recovered";
  n.Paths = {held.SourceZAR};
  n.Dest = held.DestZAR;
  n.StartedAt = base::Time::Now();
  n.UpdatedAt = n.StartedAt;
  if (n.Kind == "trash") {
    n.Error = fmt::format(
        "An interrupted Trash operation restored {}. Trash payload {} also exists. Review it before you retry.",
        held.SourceZAR, base::Base(held.Destination));
  } else if (!held.SourceZAR.empty() && !held.DestZAR.empty()) {
    n.Error = fmt::format("An interrupted move restored {}. {} also exists. Review both before you retry.",
                          held.SourceZAR, held.DestZAR);
  } else {
    n.Error =
        "An interrupted move restored the source. The destination also exists. Review both files before you "
        "retry.";
  }
  auto text = ZAR_TRY(json::Encode(n));
  const std::string file = base::Join(stage_root, n.ID + ".json");
  ZAR_CHECK(base::WriteFileAtomic(file, text, 0600));
  std::lock_guard lk(mu_);
  std::string id = n.ID;
  ops_[id] = fileOperation{std::move(n), {}, {}, file};
  return {};
}

Status FileOperationJobs::recoverFileOperationStagesOnOpen() {
  std::vector<VolumeInfo> volumes;
  {
    auto lk = core_.lock();
    volumes = ZAR_TRY(core_.buildVolumeListLocked());
  }
  std::vector<std::string> roots;
  for (const auto& v : volumes) {
    if (!v.Path.empty()) roots.push_back(v.Path);
  }
  for (const auto& v : volumes) {
    if (v.Path.empty()) continue;
    const std::string stage_root = base::Join(v.Path, ".zevarizov", kFileOperationStageFolder);
    auto names = base::ReadDirNames(stage_root);
    if (!names) {
      if (names.error().Is(base::ErrNotExist)) continue;
      // A reading command may run in a project it cannot write (another user's): what it
      // may not even list it could not settle either, and the owner's next open will.
      if (core_.for_reading_ && names.error().Is(base::ErrPermission)) continue;
      return Fail(names.error());
    }
    ZAR_CHECK(verifyFileOperationStageMarker(stage_root));
    std::sort(names->begin(), names->end());

    for (const auto& name : *names) {
      if (!name.starts_with("recovery-") || !name.ends_with(".json")) continue;
      const std::string file = base::Join(stage_root, name);
      auto info = ZAR_TRY(base::Lstat(file));
      if (!info.IsRegular()) continue;
      auto text = ZAR_TRY(base::ReadFileLimited(file, kRecordReadLimit));
      app::FileOperationStatus rec;
      if (auto st = json::Decode(text, rec); !st) {
        return Fail(Errorf("read recovery status %s: %w", file, st.error()));
      }
      if (rec.ID.empty() || rec.Phase != "recovered") return Fail(Errorf("invalid recovery status %s", file));
      std::lock_guard lk(mu_);
      std::string id = rec.ID;
      ops_[id] = fileOperation{std::move(rec), {}, {}, file};
    }
    for (const auto& name : *names) {
      if (!name.starts_with("job-")) continue;
      const std::string job_dir = base::Join(stage_root, name);
      auto info = ZAR_TRY(base::Lstat(job_dir));
      if (!info.IsDir()) continue;
      ZAR_CHECK(recoverJobStage(stage_root, job_dir, name, roots));
    }
  }
  return {};
}

Status FileOperationJobs::recoverJobStage(const std::string& stage_root, const std::string& job_dir,
                                          const std::string& job_name, const std::vector<std::string>& volume_roots) {
  const std::string manifest = base::Join(job_dir, kHeldSourcesFile);
  auto minfo = ZAR_TRY(inspect(manifest));
  if (minfo) {
    if (!minfo->IsRegular()) return Fail(Errorf("invalid recovery manifest %s", manifest));
    auto text = ZAR_TRY(base::ReadFileLimited(manifest, kRecordReadLimit));
    std::vector<heldFileOperationSource> held;
    if (auto st = json::Decode(text, held); !st) return Fail(Errorf("recover %s: %w", job_dir, st.error()));
    const bool committed = ZAR_TRY(inspect(base::Join(job_dir, kCommittedFile))).has_value();

    for (size_t i = 0; i < held.size(); ++i) {
      const auto& h = held[i];
      if (!inside(job_dir, h.Hold) || base::Clean(h.Hold) == base::Clean(job_dir)) {
        return Fail(Errorf("invalid private hold in %s", manifest));
      }
      if (!insideSomeVolume(volume_roots, h.Original)) return Fail(Errorf("invalid source path in %s", manifest));
      if (!insideSomeVolume(volume_roots, h.Destination)) {
        return Fail(Errorf("invalid destination path in %s", manifest));
      }
      if (!ZAR_TRY(inspect(h.Hold))) continue;  // settled
      if (committed) {
        auto dest = base::Lstat(h.Destination);
        if (!dest && !dest.error().Is(base::ErrNotExist)) return Fail(dest.error());
        if (!dest) return Fail(Errorf("committed destination missing for %s: %w", job_dir, dest.error()));
        ZAR_CHECK(base::RemoveAll(h.Hold));
        continue;
      }
      if (ZAR_TRY(inspect(h.Original))) {
        return Fail(Errorf("recover %s: source and private backup both exist; inspect them before removing the backup",
                           h.Original));
      }
      if (ZAR_TRY(inspect(h.Destination))) ZAR_CHECK(recordFileOperationRecovery(stage_root, job_name, i, h));
      if (auto st = files::RenameNoReplace(h.Hold, h.Original); !st) {
        return Fail(Errorf("restore %s: %w", h.Original, st.error()));
      }
    }
  }
  if (auto st = base::RemoveAll(job_dir); !st) {
    return Fail(Errorf("remove completed file stage %s: %w", job_dir, st.error()));
  }
  return {};
}

}  // namespace zar::app
