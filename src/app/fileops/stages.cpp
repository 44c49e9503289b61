// The private stage folders of the jobs and the recovery pass at open: a stage root per
// volume marked by its OWNER file, one job-<id> folder per job and volume, and the
// decisions that finish or undo each held source a crash left behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "app/core/core.h"
#include "app/fileops/file_operations.h"
#include "app/index/file_index.h"
#include "app/meta/project_meta.h"
#include "app/moves/project_moves.h"
#include "app/trash/project_trash.h"
#include "app/trash/trash_rows.h"
#include "base/filelock.h"
#include "base/fsutil.h"
#include "base/json_record.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "doctypes/meta.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "files/index/tree.h"
#include "trash/store.h"

namespace zar::app {

namespace {

// A failed job, as the job table lists what the recovery at open did; the caller says why.
app::FileOperationStatus recoveryNotice(std::string id, std::string kind, const std::string& source,
                                        const std::string& dest) {
  app::FileOperationStatus n;
  n.ID = std::move(id);
  n.Kind = std::move(kind);
  n.State = "failed";
  n.Phase = "recovered";
  n.Paths = {source};
  n.Dest = dest;
  n.StartedAt = base::Time::Now();
  n.UpdatedAt = n.StartedAt;
  return n;
}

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

namespace {

// The live locks of the stages this process's jobs work in, by job id.
struct LiveStages {
  std::mutex mu;
  std::multimap<std::string, std::pair<std::string, base::FileLock>, std::less<>> byJob;
};

LiveStages& liveStages() {
  static LiveStages live;
  return live;
}

std::string liveLockPath(const std::string& stage_root, std::string_view job_id) {
  return base::Join(stage_root, "live-" + std::string(job_id));
}

}  // namespace

LiveStageGuard::~LiveStageGuard() {
  std::vector<std::pair<std::string, base::FileLock>> done;
  {
    LiveStages& live = liveStages();
    std::lock_guard lk(live.mu);
    auto [from, to] = live.byJob.equal_range(job_id_);
    for (auto it = from; it != to; ++it) done.push_back(std::move(it->second));
    live.byJob.erase(from, to);
  }
  // Removed while still held, so no recovery takes a lock on a file about to go.
  for (const auto& [path, lock] : done) ::unlink(path.c_str());
}

Result<std::string> createFileOperationStage(const std::string& volume_root, std::string_view job_id) {
  auto made = [&]() -> Result<std::string> {
    auto root = ZAR_TRY(fileOperationStageDir(volume_root));
    const std::string lock_path = liveLockPath(root, job_id);
    auto lock = ZAR_TRY(base::FileLock::TryAcquire(lock_path));
    if (!lock) return Fail(Errorf("stage of job %s is in use", job_id));
    std::string stage = base::Join(root, "job-" + std::string(job_id));
    if (::mkdir(stage.c_str(), 0700) != 0) {
      ::unlink(lock_path.c_str());
      return Fail(base::OsErr("mkdir", stage, errno));
    }
    LiveStages& live = liveStages();
    std::lock_guard lk(live.mu);
    live.byJob.emplace(std::string(job_id), std::pair{lock_path, std::move(*lock)});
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
  app::FileOperationStatus n = recoveryNotice(fmt::format("recovery-{}-{}", job_folder, index),
                                               held.Kind.empty() ? "move" : held.Kind, held.SourceZAR, held.DestZAR);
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
  return listRecoveryNotice(stage_root, std::move(n));
}

Status FileOperationJobs::listRecoveryNotice(const std::string& stage_root, app::FileOperationStatus notice) {
  auto text = ZAR_TRY(json::Encode(notice));
  const std::string file = base::Join(stage_root, notice.ID + ".json");
  ZAR_CHECK(base::WriteFileAtomic(file, text, 0600));
  std::lock_guard lk(mu_);
  std::string id = notice.ID;
  ops_[id] = fileOperation{std::move(notice), {}, {}, file};
  return {};
}

bool FileOperationJobs::fileOperationStagesLeft() {
  std::vector<VolumeInfo> volumes;
  {
    auto lk = core_.lock();
    auto built = core_.buildVolumeListLocked();
    if (!built) return true;
    volumes = std::move(*built);
  }
  for (const auto& v : volumes) {
    if (v.Path.empty()) continue;
    auto names = base::ReadDirNames(base::Join(v.Path, ".zevarizov", kFileOperationStageFolder));
    if (!names) {
      if (names.error().Is(base::ErrNotExist)) continue;
      return true;
    }
    if (std::any_of(names->begin(), names->end(), [](const std::string& n) { return n != kFileOperationOwnerFile; })) {
      return true;
    }
  }
  return false;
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
  // The index, trash rows and user data are settled once every hold of every volume
  // is, since a job's holds and its record of paths lie on different volumes.
  std::vector<pendingCommit> pending;
  // The stages being settled stay locked until the index agrees with them.
  std::vector<std::pair<std::string, base::FileLock>> settling;
  for (const auto& v : volumes) {
    if (v.Path.empty()) continue;
    const std::string stage_root = base::Join(v.Path, ".zevarizov", kFileOperationStageFolder);
    auto names = base::ReadDirNames(stage_root);
    if (!names) {
      if (names.error().Is(base::ErrNotExist)) continue;
      // A reading command may run in a project it cannot write (another user's): what it
      // may not even list it could not settle either, and the owner's next open will.
      if (core_.forReading() && names.error().Is(base::ErrPermission)) continue;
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
      // A job still running, here or in another process, holds its stage's lock: its
      // stage is its own, not a leftover.
      const std::string lock_path = liveLockPath(stage_root, std::string_view(name).substr(4));
      auto lock = base::FileLock::TryAcquire(lock_path);
      if (!lock) {
        // A reading command where it may not write (another user's project, a read-only
        // copy) could not settle the stage either; the owner's next open will.
        if (core_.forReading()) continue;
        return Fail(lock.error());
      }
      if (!*lock) continue;
      settling.emplace_back(lock_path, std::move(**lock));
      ZAR_CHECK(recoverJobStage(stage_root, job_dir, name, roots, pending));
    }
  }
  Status settled = settleCommittedPaths(pending);
  for (const auto& [path, lock] : settling) ::unlink(path.c_str());
  return settled;
}

Status FileOperationJobs::recoverJobStage(const std::string& stage_root, const std::string& job_dir,
                                          const std::string& job_name, const std::vector<std::string>& volume_roots,
                                          std::vector<pendingCommit>& pending) {
  const std::string record = base::Join(job_dir, kCommitPathsFile);
  bool wait_for_index = false;
  if (auto rinfo = ZAR_TRY(inspect(record))) {
    if (!rinfo->IsRegular()) return Fail(Errorf("invalid recovery manifest %s", record));
    auto text = ZAR_TRY(base::ReadFileLimited(record, kRecordReadLimit));
    pendingCommit job{stage_root, job_dir, job_name, {}, false, true};
    if (auto st = json::Decode(text, job.paths); !st) return Fail(Errorf("recover %s: %w", job_dir, st.error()));
    job.committed = ZAR_TRY(inspect(base::Join(job_dir, kCommittedFile))).has_value();
    // The folder stays until the index agrees with the disk, so that a crash during
    // this open leaves the record for the next one.
    pending.push_back(std::move(job));
    wait_for_index = true;
  }
  const std::string manifest = base::Join(job_dir, kHeldSourcesFile);
  auto minfo = ZAR_TRY(inspect(manifest));
  if (minfo) {
    if (!minfo->IsRegular()) return Fail(Errorf("invalid recovery manifest %s", manifest));
    auto text = ZAR_TRY(base::ReadFileLimited(manifest, kRecordReadLimit));
    std::vector<heldFileOperationSource> held;
    if (auto st = json::Decode(text, held); !st) return Fail(Errorf("recover %s: %w", job_dir, st.error()));
    const bool committed = ZAR_TRY(inspect(base::Join(job_dir, kCommittedFile))).has_value();
    // A stage of an earlier version records no paths: its held records name them.
    pendingCommit named{stage_root, job_dir, job_name, {}, committed, false};
    for (const auto& h : held) {
      if (h.SourceZAR.empty()) continue;
      if (h.Kind == "trash") {
        named.paths.push_back(committedFileOperationPath{"trash", h.SourceZAR, {}, base::Base(h.Destination), 0, true});
      } else if (!h.DestZAR.empty()) {
        named.paths.push_back(committedFileOperationPath{"move", h.SourceZAR, h.DestZAR, {}, 0, true});
      }
    }
    if (!named.paths.empty()) pending.push_back(std::move(named));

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
  if (wait_for_index) return {};
  if (auto st = base::RemoveAll(job_dir); !st) {
    return Fail(Errorf("remove completed file stage %s: %w", job_dir, st.error()));
  }
  return {};
}

Status FileOperationJobs::settleCommittedPaths(const std::vector<pendingCommit>& pending) {
  if (pending.empty()) return {};
  {
    auto lk = core_.lock();
    std::vector<std::string> reapply;
    std::set<std::pair<std::string, std::string>> seen;
    // The recorded paths first: they carry the trash sizes that held records lack.
    for (bool recorded : {true, false}) {
      for (const auto& job : pending) {
        if (job.removeAfter != recorded) continue;
        for (size_t i = 0; i < job.paths.size(); ++i) {
          const auto& p = job.paths[i];
          if (!seen.insert({p.Kind, p.Source}).second) continue;
          ZAR_CHECK(settleCommittedPathLocked(job, i, p, reapply));
        }
      }
    }
    ZAR_CHECK(core_.ensureDirs());
    // A folder the directory set already knows is not walked again, and the rows below
    // a folder the commit moved may be only half written: each is looked at afresh.
    for (const auto& path : reapply) {
      auto rp = core_.resolveNameLocked(path);
      if (rp && !rp->isVirtual && !rp->rel.empty()) core_.dropDirPrefixVol(rp->volume, rp->rel);
    }
    if (auto applied = index_.applyLocked(base::Context::Background(), reapply); !applied) {
      return Fail(applied.error());
    }
  }
  for (const auto& job : pending) {
    if (!job.removeAfter) continue;
    if (auto st = base::RemoveAll(job.jobDir); !st) {
      return Fail(Errorf("remove completed file stage %s: %w", job.jobDir, st.error()));
    }
  }
  return {};
}

Status FileOperationJobs::settleCommittedPathLocked(const pendingCommit& job, size_t index,
                                                    const committedFileOperationPath& p,
                                                    std::vector<std::string>& reapply) {
  // The entry a project path names now; one that no longer resolves (its volume gone
  // or offline, a parent missing) counts as absent and is left alone.
  auto entry = [&](const std::string& path) REQUIRES(mainLock) -> Result<std::optional<base::FileInfo>> {
    if (path.empty()) return std::optional<base::FileInfo>();
    auto rp = core_.resolveEntryLocked(path);
    if (!rp || rp->isVirtual) return std::optional<base::FileInfo>();
    return inspect(rp->abs);
  };
  auto src = ZAR_TRY(entry(p.Source));
  reapply.push_back(p.Source);

  if (p.Kind == "trash") {
    // Only an id as the trash draws them names a payload inside the trash folder.
    if (p.TrashID.size() != 16 ||
        !std::all_of(p.TrashID.begin(), p.TrashID.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); })) {
      return {};
    }
    auto ts = ZAR_TRY(trash_.rows().ensureStoreLocked());
    const std::string payload = trash::PayloadPath(core_.Root, p.TrashID);
    auto there = ZAR_TRY(inspect(payload));
    auto row = ts->Get(p.TrashID);
    if (!row && !row.error().Is(trash::ErrNotFound)) return Fail(row.error());
    // A payload is an item of the Trash only with its row, and a row only with its
    // payload: what the user sees there is what lies there.
    if (there && !row) {
      auto rp = ZAR_TRY(core_.resolveNameLocked(p.Source));
      trash::Item item;
      item.ID = p.TrashID;
      item.Original = rp.canonical;
      item.Name = base::Base(rp.rel);
      item.Kind = there->IsDir() ? "dir" : "file";
      item.Size = p.Size;
      if (item.Size == 0) item.Size = ZAR_TRY(files::TreeSizeContext(base::Context::Background(), payload));
      item.TrashedAt = base::Time::Now();
      item.Reason = "removed";
      ZAR_CHECK(ts->Insert(item));
    } else if (!there && row) {
      ZAR_CHECK(ts->Delete(p.TrashID));
    }
    return {};
  }

  auto dest = ZAR_TRY(entry(p.Destination));
  reapply.push_back(p.Destination);
  const std::string src_meta = doctypes::SidecarMetaPath(p.Source);
  const std::string dest_meta = doctypes::SidecarMetaPath(p.Destination);
  for (const auto& m : {src_meta, dest_meta}) {
    if (!m.empty()) reapply.push_back(m);
  }
  if (p.Kind == "copy") {
    // The copy stays once it arrived; it gets what every copy gets.
    if (src && dest) ZAR_CHECK(moves_.duplicateUserData(p.Source, p.Destination, dest->IsDir()));
    return {};
  }

  // A move keeps the source where it is back in place (restored from its hold, or
  // never moved), else the destination; what belongs to the file follows it there.
  const bool kept_at_source = src.has_value();
  if (!src && !dest) return {};
  const std::string& from = kept_at_source ? p.Destination : p.Source;
  const std::string& to = kept_at_source ? p.Source : p.Destination;
  ZAR_CHECK(moves_.followUserData(from, to, (kept_at_source ? src : dest)->IsDir()));
  const std::string& from_meta = kept_at_source ? dest_meta : src_meta;
  const std::string& to_meta = kept_at_source ? src_meta : dest_meta;
  if (!from_meta.empty() && ZAR_TRY(entry(from_meta)) && !ZAR_TRY(entry(to_meta))) {
    (void)ZAR_TRY(meta_.relocateMetaSidecar(from, to));
  }
  // A rename inside one volume has no hold to restore from: what moved stays moved,
  // and the user hears of it as of any interrupted move.
  if (!kept_at_source && !p.Held && !job.committed) {
    app::FileOperationStatus n =
        recoveryNotice(fmt::format("recovery-{}-moved-{}", job.jobName, index), "move", p.Source, p.Destination);
    n.Error = fmt::format("An interrupted move moved {} to {}. Check the rest of the selection before you retry.",
                          p.Source, p.Destination);
    ZAR_CHECK(listRecoveryNotice(job.stageRoot, std::move(n)));
  }
  return {};
}

}  // namespace zar::app
