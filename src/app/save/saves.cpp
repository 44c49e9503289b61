// Content saves with kept versions, the version reads, and new audio recordings. A
// save runs every check before anything is written; then the previous content is
// copied into the trash and recorded, and only then is the new content put in place,
// so a failure of the write itself still leaves the previous bytes recoverable.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/core/core.h"
#include "app/core/fingerprint.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/save/pending_writes.h"
#include "app/save/project_saves.h"
#include "app/trash/superseded.h"
#include "app/trash/trash_rows.h"
#include "base/fsutil.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "files/index/content.h"
#include "files/index/errors.h"
#include "files/index/linkprobe.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/tree.h"
#include "files/index/kinds.h"

namespace zar::app {

namespace {

// Puts data at path without ever replacing a file: it is written to the hidden
// temporary file tmp in the same folder, flushed, and then given the final name by a
// rename that refuses an existing target. A crash leaves at most the hidden file, never
// a truncated one under the final name that a scan would index, and a file that
// appeared at path meanwhile still wins. On any failure nothing is left behind.
Status createExclusive(const std::string& path, const std::string& tmp, std::string_view data,
                       std::string_view canonical) {
  auto exists = [&] { return Fail(Errorf("%w: %s", ErrDestinationExists, canonical)); };
  // Refused before a byte is written; the rename below settles any race after this.
  if (base::Exists(path)) return exists();
  const std::string dir = base::Dir(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  int code = 0;
  const char* op = "write";
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      code = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Without it the rename may reach the disk before the bytes do.
  if (code == 0 && ::fsync(fd) != 0) {
    code = errno;
    op = "fsync";
  }
  if (::close(fd) != 0 && code == 0) {
    code = errno;
    op = "close";
  }
  if (code != 0) {
    ::unlink(tmp.c_str());
    return Fail(base::OsErr(op, path, code));
  }
  if (auto st = base::RenameNoReplace(tmp, path); !st) {
    ::unlink(tmp.c_str());
    if (st.error().Is(base::ErrExist)) return exists();
    return Fail(st.error());
  }
  // The new name lives in the folder; a file system that cannot sync one (EINVAL)
  // keeps it as durably as it can.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

bool Precondition::matches(const base::FileInfo& info) const {
  if (!Present) return true;
  return info.size == Size && base::Time::FromUnixNano(info.mtime_ns) == Modified;
}

// ---- Save ----

Result<SaveResult> ProjectSaves::Save(const base::Context& ctx, std::string_view path, std::string_view content,
                                      Precondition pre) {
  IndexEvent ev;
  Result<SaveResult> out;
  {
    auto lk = core_.lock();
    out = saveLocked(ctx, path, content, pre, ev);
  }
  if (out && !ev.Reason.empty()) core_.events().publish(ev);
  return out;
}

Result<SaveResult> ProjectSaves::saveLocked(const base::Context& ctx, std::string_view path,
                                            std::string_view content, Precondition pre, IndexEvent& ev) {
  ev = IndexEvent{};
  ZAR_CHECK(ctx.Err());
  resolvedPath rp = ZAR_TRY(core_.resolveLocked(path));
  ZAR_CHECK(core_.refuseOfflineVolumeLocked(rp.volume));
  if (rp.rel.empty()) return Fail(files::ErrProjectRoot);
  ZAR_CHECK(core_.editing().refuseLocalWriteLocked(rp.canonical));
  // Refuses a path of a virtual volume, which has no file on disk to write.
  auto target = ZAR_TRY(core_.writableAbsLocked(rp.canonical));
  const std::string abs = std::move(target.first);

  auto info = files::LstatFound(abs);
  if (!info) return Fail(info.error());
  if (info->IsDir()) return Fail(files::ErrIsDirectory);
  // Only a regular file is probed for the link magic: opening anything else could
  // follow a link out of the project or block on a pipe.
  if (!info->IsRegular()) return Fail(files::ErrNotRegular);
  if (files::ProbeManagedLinkFile(abs)) return Fail(ErrLinkSave);
  if (!pre.matches(*info)) return Fail(ErrFileChanged);

  auto home = ZAR_TRY(core_.ensureStore(true));
  auto item = ZAR_TRY(keepSupersededLocked(core_, trash_, abs,
                                           {rp.canonical, std::string(files::LastSegment(rp.rel)), info->size,
                                            base::Time::Now()},
                                           base::WithoutCancel(ctx)));

  // From here to the commit a killed process would leave the temporary beside the
  // file, and the row describing the old content: the marker lets the next open settle
  // both.
  auto pending = ZAR_TRY(PendingWrite::Begin(core_.Root, rp.canonical, abs));
  if (boundaryHook) boundaryHook("marked", pending.temporary());
  if (auto st = base::ReplaceFileAtomicVia(abs, content, pending.temporary()); !st) {
    // The file is as it was and the writer removed its temporary.
    pending.Done();
    return Fail(st.error());
  }
  if (boundaryHook) boundaryHook("replaced", pending.temporary());
  auto after = ZAR_TRY(base::Lstat(abs));

  auto vst = ZAR_TRY(core_.ensureVolumeIndexLocked(rp.volume, true));
  if (vst) ZAR_CHECK(deleteLegacyIndexRecord(*vst, rp));
  ZAR_CHECK(index_.reapplyRewrittenLocked(ctx, {rp.canonical}));
  auto committed = core_.commitIndex(*home, {rp.canonical}, "save");
  if (committed) pending.Done();

  SaveResult res;
  res.Path = rp.canonical;
  res.Size = after.size;
  res.Modified = base::Time::FromUnixNano(after.mtime_ns);
  res.Previous = std::move(item);
  if (!committed) return Fail(committed.error());
  ev = std::move(*committed);
  return res;
}

Result<SaveResult> ProjectSaves::SaveAudio(const base::Context& ctx, std::string_view path, std::string_view data,
                                           Precondition pre) {
  ZAR_CHECK(files::AcceptAudio(path, data));
  return Save(ctx, path, data, pre);
}

// ---- Versions ----

Result<std::vector<trash::Item>> ProjectSaves::Versions(const base::Context& ctx, std::string_view path) {
  ZAR_CHECK(ctx.Err());
  auto lk = core_.lock();
  auto ts = ZAR_TRY(trash_.ensureStoreLocked());
  resolvedPath rp = ZAR_TRY(core_.resolveLocked(path));
  auto items = ZAR_TRY(ts->ByOriginal(rp.canonical));
  // Rows written before paths were stored in the volume form hold bare home paths.
  if (items.empty() && rp.volume == "home" && !rp.rel.empty()) return ts->ByOriginal(rp.rel);
  return items;
}

Result<std::pair<std::string, trash::Item>> ProjectSaves::VersionContent(const base::Context& ctx,
                                                                          std::string_view id) {
  ZAR_CHECK(ctx.Err());
  auto lk = core_.lock();
  auto ts = ZAR_TRY(trash_.ensureStoreLocked());
  trash::Item item = ZAR_TRY(ts->Get(id));
  if (item.Kind != "file") return Fail(files::ErrIsDirectory);
  const std::string_view name = item.Original.empty() ? std::string_view(item.Name) : item.Original;
  const int64_t limit = files::IsLabSnapshot(name) ? files::kLargeReadLimit : files::kNormalReadLimit;
  if (item.Size > limit) return Fail(files::ErrTooLargeWhole);
  auto bytes = base::ReadFileLimited(trash::PayloadPath(core_.Root, item.ID), static_cast<size_t>(limit));
  if (!bytes) {
    if (bytes.error().Is(base::ErrNotExist)) return Fail(trash::ErrNotFound);
    // A payload that grew past its recorded size is still not sent whole.
    if (bytes.error().Is(base::ErrTooLarge)) return Fail(files::ErrTooLargeWhole);
    return Fail(bytes.error());
  }
  return std::pair{std::move(*bytes), std::move(item)};
}

// ---- New recordings ----

Result<SaveResult> ProjectSaves::WriteAudio(const base::Context& ctx, std::string_view path, std::string_view data) {
  ZAR_CHECK(ctx.Err());
  const std::string clean = files::MustSlash(path);
  if (clean.empty()) return Fail(files::ErrProjectRoot);
  ZAR_CHECK(files::AcceptAudio(clean, data));
  ZAR_CHECK(files::ValidName(files::LastSegment(clean)));

  IndexEvent ev;
  std::string abs;
  {
    auto lk = core_.lock();
    // The path is resolved as the volume path it names (a bare path in the home
    // volume), so the file is written where it is then indexed.
    resolvedPath rp = ZAR_TRY(core_.ensureWritableParentLocked(clean));
    if (rp.rel.empty()) return Fail(files::ErrProjectRoot);
    abs = ZAR_TRY(files::WritableZarPath(rp.root, rp.volume, rp.rel));
    ev = ZAR_TRY(writeConvertedLocked(ctx, rp, abs, data));
  }
  if (!ev.Reason.empty()) core_.events().publish(ev);

  auto info = ZAR_TRY(base::Lstat(abs));
  resolvedPath rp = ZAR_TRY(core_.resolveIO(clean));
  SaveResult res;
  res.Path = rp.canonical;
  res.Size = info.size;
  res.Modified = base::Time::FromUnixNano(info.mtime_ns);
  return res;
}

Result<IndexEvent> ProjectSaves::writeConvertedLocked(const base::Context& ctx, const resolvedPath& rp,
                                                      const std::string& abs, std::string_view data,
                                                      std::string_view shown, std::string_view reason) {
  auto home = ZAR_TRY(core_.ensureStore(true));
  ZAR_CHECK(core_.ensureDirs());
  auto pending = ZAR_TRY(PendingWrite::Begin(core_.Root, rp.canonical, abs));
  if (auto st = createExclusive(abs, pending.temporary(), data, shown.empty() ? std::string_view(rp.canonical) : shown);
      !st) {
    pending.Done();
    return Fail(st.error());
  }
  IndexEvent applied = ZAR_TRY(index_.applyLocked(ctx, {rp.canonical}));
  // A home file's apply has just written the home summary the event repeats; a second
  // summary write would cost a transaction of its own for every new file.
  if (rp.volume == "home" && applied.Reason == "watch") {
    applied.Reason = std::string(reason);
    applied.Paths = {rp.canonical};
    pending.Done();
    return applied;
  }
  auto committed = core_.commitIndex(*home, {rp.canonical}, reason);
  if (committed) pending.Done();
  return committed;
}

Status ProjectSaves::addConvertedLocked(ConvertedBatch& batch, const resolvedPath& rp, const std::string& abs,
                                        std::string_view data, std::string_view shown) {
  ZAR_CHECK(core_.ensureStore(true));
  ZAR_CHECK(core_.ensureDirs());
  const std::string_view named = shown.empty() ? std::string_view(rp.canonical) : shown;
  auto exists = [&] { return Fail(Errorf("%w: %s", ErrDestinationExists, named)); };
  // Refused before a byte is written; the no-replace rename settles any race after this.
  if (base::Exists(abs)) return exists();
  const std::string folder = base::Dir(abs);
  auto at = batch.folders_.find(folder);
  if (at == batch.folders_.end()) {
    base::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Fail(base::OsErr("open", folder, errno));
    at = batch.folders_.emplace(folder, std::move(fd)).first;
  }
  const std::string temporary = ZAR_TRY(batch.markers_.Add(core_.Root, rp.canonical, abs));
  // The bytes reach the disk before the name does, so the name never shows a torn
  // file; a crash before the rename leaves the hidden temporary the marker names. A
  // refused file stays named in the marker, which then only has the next open look at
  // that path again.
  Status placed = [&]() -> Status {
    base::PendingFileAt file =
        ZAR_TRY(base::PendingFileAt::Create(at->second.Get(), base::Base(temporary), folder));
    ZAR_CHECK(file.Write(data));
    ZAR_CHECK(file.Sync());
    ZAR_CHECK(file.Close());
    if (Status st = file.PlaceNew(base::Base(abs)); !st) {
      if (st.error().Is(base::ErrExist)) return exists();
      return st;
    }
    return {};
  }();
  if (!placed) return placed;
  batch.files_.push_back(ConvertedBatch::file{rp.canonical, rp.volume == "home"});
  return {};
}

Result<IndexEvent> ProjectSaves::commitConvertedLocked(const base::Context& ctx, ConvertedBatch& batch) {
  // Taken out first: whatever fails below, these files are left to the next open.
  PendingWriteSet markers = std::move(batch.markers_);
  std::vector<ConvertedBatch::file> files = std::move(batch.files_);
  std::map<std::string, base::Fd> folders = std::move(batch.folders_);
  batch.markers_ = PendingWriteSet();
  batch.files_.clear();
  batch.folders_.clear();
  if (files.empty()) {
    // Only refused files, none of which left anything behind.
    markers.Done();
    return IndexEvent{};
  }
  for (const auto& [folder, fd] : folders) ZAR_CHECK(base::SyncFolder(fd.Get(), folder));
  auto home = ZAR_TRY(core_.ensureStore(true));
  std::vector<std::string> paths;
  paths.reserve(files.size());
  bool all_home = true;
  for (const ConvertedBatch::file& f : files) {
    paths.push_back(f.canonical);
    all_home = all_home && f.home;
  }
  IndexEvent applied = ZAR_TRY(index_.applyLocked(ctx, paths));
  if (all_home && applied.Reason == "watch") {
    applied.Reason = batch.reason_;
    applied.Paths = std::move(paths);
  } else {
    applied = ZAR_TRY(core_.commitIndex(*home, paths, batch.reason_));
  }
  markers.Done();
  return applied;
}

// ---- Recovery of interrupted writes ----

bool ProjectSaves::interruptedSavesLeft() const { return base::MayHoldEntries(PendingWritesDir(core_.Root)); }

Status ProjectSaves::recoverInterruptedSavesOnOpen() {
  auto abandoned = AbandonedWrites::Collect(core_.Root);
  if (!abandoned) {
    // A reading command may run in a project it cannot write (another user's); the
    // owner's next open settles what is left.
    if (core_.forReading() && abandoned.error().Is(base::ErrPermission)) return {};
    return Fail(abandoned.error());
  }
  for (size_t i = 0; i < abandoned->writes().size(); i++) {
    const AbandonedWrite& w = abandoned->writes()[i];
    // Only a temporary that this marker's writer would have made beside its target is
    // removed, whatever else the marker says.
    const std::string name = base::Base(w.temporary);
    const bool ours = base::IsAtomicTempName(name) && base::Dir(w.temporary) == base::Dir(w.target) &&
                      w.temporary == base::AtomicTempPath(w.target, name.substr(name.size() - 20, 16));
    if (ours && ::unlink(w.temporary.c_str()) != 0 && errno != ENOENT) {
      Error err = base::OsErr("remove", w.temporary, errno);
      if (core_.forReading() && err.Is(base::ErrPermission)) continue;
      return Fail(err);
    }
    // The file may hold the new content while its row still describes the old one.
    auto applied = index_.Apply(base::Context::Background(), {w.canonical});
    if (!applied) {
      // A path that no longer resolves (its volume went) has no row to settle; any
      // other failure keeps the marker for the next open.
      if (!applied.error().Is(files::ErrUnknownVolume)) continue;
    }
    ZAR_CHECK(abandoned->Settle(i));
  }
  return {};
}

}  // namespace zar::app
