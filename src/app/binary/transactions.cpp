// Admission, staging, read snapshots, creates and the index update shared with
// replacements.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>

#include "app/binary/binary_transactions.h"
#include "app/core/core.h"
#include "app/core/fingerprint.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/config.h"
#include "files/index/errors.h"
#include "files/index/linkprobe.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/index/mime.h"
#include "files/scan/scanner.h"
#include "platform/signals.h"

namespace zar::app {

namespace {

inline const base::ContextKey kBinaryExpectedSizeKey{"binaryExpectedSize"};

bool sameStatObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void reportTransfer(const BinaryProgressFunc& progress, const std::string& id, std::string_view phase, int64_t received,
            int64_t total) {
  if (progress) progress(BinaryProgress{id, std::string(phase), received, total});
}

}  // namespace

Result<size_t> BinaryBytesSource::Read(char* buf, size_t n) {
  size_t k = std::min(n, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

base::Context WithBinaryExpectedSize(const base::Context& ctx, int64_t size) {
  if (size < 0) return ctx;
  return base::WithValue(ctx, kBinaryExpectedSizeKey, size);
}

int64_t binarySourceSize(const base::Context& ctx, const BinarySource& source) {
  if (const int64_t* v = ctx.Value<int64_t>(kBinaryExpectedSizeKey); v && *v >= 0) return *v;
  if (auto left = source.Remaining()) return *left;
  return -1;
}

Result<binarySpace> binaryAvailableSpace(const std::string& path) {
  if (auto seam = binarySpaceSeam()) return seam(path);
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return Fail(base::OsErr("statvfs", path, errno));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(base::OsErr("stat", path, errno));
  binarySpace out;
  unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  out.available = bytes > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())
                      ? std::numeric_limits<int64_t>::max()
                      : static_cast<int64_t>(bytes);
  // The device number is the file system's identity here: two paths on one device
  // draw on the same free space.
  out.filesystem = std::to_string(static_cast<uint64_t>(st.st_dev));
  return out;
}

bool binarySpaceFits(const binarySpace& volume, const binarySpace& project, int64_t incoming, int64_t previous) {
  if (incoming < 0 || previous < 0) return false;
  if (volume.filesystem == project.filesystem) {
    if (incoming > std::numeric_limits<int64_t>::max() - previous) return false;
    return incoming + previous <= std::min(volume.available, project.available);
  }
  return incoming <= volume.available && previous <= project.available;
}

Error mapBinaryTransactionError(const Error& err) {
  if (base::OsCode(err) != ENOSPC) return err;
  return Error(std::string(ErrBinaryDiskSpace.Text()) + ": " + err.Message(), {Error(ErrBinaryDiskSpace), err});
}

BinaryTransactions::BinaryTransactions(Core& core, FileIndex& index, TrashRows& trash)
    : core_(core), index_(index), trash_(trash) {}

BinaryTransactions::~BinaryTransactions() {
  space_->Stop();
  {
    std::lock_guard lk(cleanup_mu_);
    if (stop_) stop_->cancel();
  }
}

Result<int64_t> BinaryTransactions::binaryLimit(int64_t limit) {
  int64_t configured;
  {
    auto lk = core_.lock();
    configured = core_.cfgLocked().BinaryTransactions.MaxBytes;
  }
  if (configured < 1 || configured > config::kBinaryMaxBytesLimit) configured = config::kBinaryMaxBytesDefault;
  if (limit == 0) return configured;
  if (limit < 0 || limit > configured) return Fail(ErrBinaryLimitInvalid);
  return limit;
}

Status BinaryTransactions::acquireBinarySlot(const base::Context& ctx) {
  ZAR_CHECK(ctx.Err());
  std::lock_guard lk(slots_->mu);
  if (slots_->taken >= kBinarySlots) return Fail(ErrBinaryBusy);
  ZAR_CHECK(ctx.Err());
  ++slots_->taken;
  return {};
}

void BinaryTransactions::releaseBinarySlot() {
  std::lock_guard lk(slots_->mu);
  if (slots_->taken > 0) --slots_->taken;
}

Status BinaryTransactions::checkBinaryCapacity(const std::string& volume_root, int64_t incoming, int64_t previous) {
  // Snapshots closed just before are gone by name; their blocks must be back too.
  space_->Drain();
  auto vol = binaryAvailableSpace(volume_root);
  if (!vol) return Fail(vol.error());
  if (previous == 0) {
    if (incoming < 0 || incoming > vol->available) return Fail(ErrBinaryDiskSpace);
    return {};
  }
  auto proj = binaryAvailableSpace(core_.Root);
  if (!proj) return Fail(proj.error());
  if (!binarySpaceFits(*vol, *proj, incoming, previous)) return Fail(ErrBinaryDiskSpace);
  return {};
}

Result<BinaryTransactions::stagedBinary> BinaryTransactions::stageBinary(const base::Context& ctx,
                                                                         const std::string& volume_root,
                                                                         BinarySource& source, int64_t limit,
                                                                         const BinaryProgressFunc& progress) {
  std::string dir = ZAR_TRY(binaryStageDir(volume_root));
  auto [fd, path] = ZAR_TRY(createBinaryTemp(dir, "upload-*.stage"));
  stagedBinary out;
  out.path = path;
  bool open = true;
  // Every way out but success leaves no stage and no lease.
  auto fail = [&](Error e) -> Result<stagedBinary> {
    if (open) ::close(fd);
    if (out.lease) out.lease->Close();
    ::unlink(out.path.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail(base::OsErr("chmod", path, errno));
  auto lease = startBinaryStageLease(path, leaseErrorLog());
  if (!lease) return fail(lease.error());
  out.lease = std::move(*lease);

  auto id = base::RandomHex(16);
  if (!id) return fail(id.error());
  out.id = *id;
  int64_t declared = std::max<int64_t>(binarySourceSize(ctx, source), 0);
  reportTransfer(progress, out.id, "receiving", 0, declared);

  VersionHasher h;
  binaryWriteBehind behind(fd);
  for (;;) {
    if (auto st = ctx.Err(); !st) return fail(st.error());
    char* buf = h.Next();
    auto n = source.Read(buf, kBinaryChunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (out.size + static_cast<int64_t>(*n) > limit) return fail(ErrBinaryTooLarge);
    std::string_view chunk(buf, *n);
    if (auto st = binaryFault("stage-write"); !st) return fail(st.error());
    if (auto st = base::WriteAllFd(fd, chunk, path); !st) return fail(st.error());
    h.Add(*n);
    out.size += static_cast<int64_t>(*n);
    behind.Wrote(out.size);
    reportTransfer(progress, out.id, "receiving", out.size, declared);
  }
  if (auto st = ctx.Err(); !st) return fail(st.error());
  reportTransfer(progress, out.id, "validating", out.size, out.size);
  if (::fsync(fd) != 0) return fail(base::OsErr("fsync", path, errno));
  struct stat flushed {};
  if (::fstat(fd, &flushed) != 0) return fail(base::OsErr("fstat", path, errno));
  out.info = base::InfoOf(flushed);
  out.version = h.Finish();
  open = false;
  if (::close(fd) != 0) return fail(base::OsErr("close", path, errno));
  return out;
}

// ---- Reads ----

binarySnapshotReader::binarySnapshotReader(int file, std::string path, std::unique_ptr<binaryStageLease> lease,
                                           std::shared_ptr<binarySlots> slots,
                                           std::shared_ptr<binarySpaceRelease> space)
    : file_(file),
      path_(std::move(path)),
      lease_(std::move(lease)),
      release_(std::move(slots)),
      space_(std::move(space)) {}

binarySnapshotReader::~binarySnapshotReader() { (void)Close(); }

Result<size_t> binarySnapshotReader::Read(char* buf, size_t n) {
  if (closed_) return Fail(base::OsErr("read", path_, EBADF));
  return readSomeFd(file_, buf, n, path_);
}

Result<int64_t> binarySnapshotReader::Seek(int64_t offset, int whence) {
  if (closed_) return Fail(base::OsErr("seek", path_, EBADF));
  off_t at = ::lseek(file_, offset, whence);
  if (at < 0) return Fail(base::OsErr("seek", path_, errno));
  return static_cast<int64_t>(at);
}

Status binarySnapshotReader::Close() {
  if (closed_) return err_;
  closed_ = true;
  // A second descriptor keeps the file open past its removal, so the last close, which
  // frees the flushed blocks, is the space release's and not this call's.
  int last = space_ ? ::fcntl(file_, F_DUPFD_CLOEXEC, 0) : -1;
  if (::close(file_) != 0) err_ = Fail(base::OsErr("close", path_, errno));
  file_ = -1;
  if (lease_) lease_->Close();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT && err_) err_ = Fail(base::OsErr("remove", path_, errno));
  if (last >= 0 && !space_->Hand(last)) ::close(last);
  if (release_) {
    std::lock_guard lk(release_->mu);
    if (release_->taken > 0) --release_->taken;
  }
  release_.reset();
  return err_;
}

Result<BinarySnapshot> BinaryTransactions::OpenBinary(const base::Context& ctx, std::string_view path,
                                                      int64_t limit) {
  startBinaryCleanup();
  auto run = [&]() -> Result<BinarySnapshot> {
    ZAR_CHECK(ctx.Err());
    int64_t lim = ZAR_TRY(binaryLimit(limit));
    ZAR_CHECK(acquireBinarySlot(ctx));
    bool handed = false;
    struct SlotBack {
      BinaryTransactions* t;
      bool& handed;
      ~SlotBack() {
        if (!handed) t->releaseBinarySlot();
      }
    } slot_back{this, handed};

    resolvedPath rp = ZAR_TRY(core_.resolvedMemberFile(path));
    struct stat before {};
    if (::lstat(rp.abs.c_str(), &before) != 0) {
      if (errno == ENOENT) return Fail(files::ErrNotFound);
      return Fail(base::OsErr("lstat", rp.abs, errno));
    }
    if (S_ISDIR(before.st_mode)) return Fail(files::ErrIsDirectory);
    if (before.st_size > lim) return Fail(ErrBinaryTooLarge);
    if (!S_ISREG(before.st_mode)) return Fail(files::ErrNotRegular);
    if (files::ProbeManagedLinkFile(rp.abs)) return Fail(files::ErrNotRegular);

    int src = ::open(rp.abs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (src < 0) {
      if (errno == ELOOP) return Fail(ErrFileChanged);
      return Fail(base::OsErr("open", rp.abs, errno));
    }
    struct SrcClose {
      int& fd;
      ~SrcClose() {
        if (fd >= 0) ::close(fd);
      }
    } src_close{src};
    struct stat opened {};
    if (::fstat(src, &opened) != 0) return Fail(base::OsErr("fstat", rp.abs, errno));
    if (!sameStatObject(before, opened) || !S_ISREG(opened.st_mode)) return Fail(ErrFileChanged);
    base::FileInfo opened_info = base::InfoOf(opened);
    // The file, as opened, is still the one at the path with the size and time it had.
    auto unchanged = [&]() -> Status {
      struct stat now {};
      if (::fstat(src, &now) != 0) return Fail(base::OsErr("fstat", rp.abs, errno));
      if (!sameFileVersion(opened_info, base::InfoOf(now))) return Fail(ErrFileChanged);
      struct stat again {};
      if (::lstat(rp.abs.c_str(), &again) != 0) return Fail(base::OsErr("lstat", rp.abs, errno));
      if (!sameStatObject(again, opened)) return Fail(ErrFileChanged);
      return {};
    };
    // The first hash of the file runs beside the copy into the snapshot rather than
    // before it: both passes still read the file on their own and must agree, and the
    // file must be unchanged after both, so they cost the time of one.
    base::CancelableContext pass = base::WithCancel(ctx);
    Result<std::string> first = Fail(ErrFileChanged);
    struct FirstPass {
      const base::CancelFunc& stop;
      std::jthread thread;
      void join() {
        if (thread.joinable()) thread.join();
      }
      // Every way out waits for it: it reads src, which the way out closes.
      ~FirstPass() {
        stop();
        join();
      }
    } first_pass{pass.cancel, platform::SpawnWithoutStopSignals([&, src] {
                   return std::jthread([&first, &pass, src] { first = fingerprint(pass.ctx, src); });
                 })};
    if (::lseek(src, 0, SEEK_SET) < 0) return Fail(base::OsErr("seek", rp.abs, errno));

    std::string dir = ZAR_TRY(binaryStageDir(core_.Root));
    auto [snap, snap_path] = ZAR_TRY(createBinaryTemp(dir, "read-*.snapshot"));
    std::unique_ptr<binaryStageLease> lease;
    auto fail = [&](Error e) -> Result<BinarySnapshot> {
      if (lease) lease->Close();
      ::close(snap);
      ::unlink(snap_path.c_str());
      return Fail(std::move(e));
    };
    auto started = startBinaryStageLease(snap_path, leaseErrorLog());
    if (!started) return fail(started.error());
    lease = std::move(*started);
    if (::fchmod(snap, 0600) != 0) return fail(base::OsErr("chmod", snap_path, errno));
    auto copy = copyBinarySnapshot(ctx, snap, src, lim);
    first_pass.join();
    // The failures in the order one pass after the other would meet them.
    if (!first) return fail(first.error());
    if (auto st = unchanged(); !st) return fail(st.error());
    if (!copy) return fail(copy.error());
    const std::string& version = *first;
    if (copy->size != opened_info.size || copy->version != version) return fail(ErrFileChanged);
    if (::fsync(snap) != 0) return fail(base::OsErr("fsync", snap_path, errno));
    if (::lseek(snap, 0, SEEK_SET) < 0) return fail(base::OsErr("seek", snap_path, errno));
    int closing = std::exchange(src, -1);
    if (::close(closing) != 0) return fail(base::OsErr("close", rp.abs, errno));

    BinarySnapshot out;
    out.Reader = std::make_unique<binarySnapshotReader>(snap, snap_path, std::move(lease), slots_, space_);
    handed = true;
    out.Path = rp.canonical;
    out.Name = base::Base(rp.rel);
    out.MIME = files::MIME(out.Name);
    out.Size = opened_info.size;
    out.Modified = base::Time::FromUnixNano(opened_info.mtime_ns);
    out.Version = version;
    return out;
  };
  auto out = run();
  if (!out) return Fail(mapBinaryTransactionError(out.error()));
  return out;
}

// ---- Creates ----

std::tuple<BinarySaveResult, IndexEvent, Status> BinaryTransactions::indexBinaryCommitLocked(
    const base::Context& ctx, const std::string& target, int64_t size, std::string_view version,
    const base::FileInfo& written, const resolvedPath& rp, std::string_view reason) {
  BinarySaveResult res;
  auto info = base::Stat(target);
  if (!info) return {BinarySaveResult{}, IndexEvent{}, Fail(info.error())};
  res.Path = rp.canonical;
  res.Size = size;
  res.Modified = base::Time::FromUnixNano(info->mtime_ns);
  res.Version = std::string(version);
  auto run = [&]() REQUIRES(mainLock) -> Result<IndexEvent> {
    ZAR_CHECK(binaryFault("index"));
    auto st = ZAR_TRY(core_.ensureVolumeIndexLocked(rp.volume, true));
    if (!st) return Fail(Error("index store is not available"));
    ZAR_CHECK(deleteLegacyIndexRecord(*st, rp));
    const std::map<std::string, files::KnownContent> known{
        {rp.canonical, files::KnownContent{written, std::string(version.substr(version.find(':') + 1))}}};
    ZAR_TRY(index_.reapplyRewrittenLocked(ctx, {rp.canonical}, &known));
    return core_.commitIndex(*st, {rp.canonical}, reason);
  };
  auto ev = run();
  if (!ev) return {std::move(res), IndexEvent{}, Fail(ev.error())};
  return {std::move(res), std::move(*ev), Status{}};
}

std::pair<BinarySaveResult, Status> BinaryTransactions::CreateBinary(const base::Context& ctx,
                                                                     std::string_view folder, std::string_view name,
                                                                     BinarySource* source, int64_t limit,
                                                                     const BinaryProgressFunc& progress) {
  startBinaryCleanup();
  auto [res, st] = createBinary(ctx, folder, name, source, limit, progress);
  if (!st) st = Fail(mapBinaryTransactionError(st.error()));
  return {std::move(res), std::move(st)};
}

std::pair<BinarySaveResult, Status> BinaryTransactions::createBinary(const base::Context& ctx,
                                                                     std::string_view folder, std::string_view name,
                                                                     BinarySource* source, int64_t limit,
                                                                     const BinaryProgressFunc& progress) {
  using Out = std::pair<BinarySaveResult, Status>;
  auto failed = [](Error e) -> Out { return {BinarySaveResult{}, Fail(std::move(e))}; };
  if (auto st = files::ValidName(name); !st) return failed(st.error());
  auto lim = binaryLimit(limit);
  if (!lim) return failed(lim.error());
  if (!source) return failed(Error("binary transaction source is nil"));

  // The target as a folder and a name: resolved now, and again at commit.
  struct placed {
    resolvedPath dir;
    resolvedPath rp;
    std::string abs;
  };
  auto place = [&]() REQUIRES(mainLock) -> Result<placed> {
    placed p;
    p.dir = ZAR_TRY(core_.writableZarDirLocked(folder));
    std::string rel = files::MustSlash(p.dir.rel.empty() ? std::string(name) : p.dir.rel + "/" + std::string(name));
    p.rp = ZAR_TRY(core_.resolveLocked(files::FormatZarPath(p.dir.volume, rel)));
    p.abs = ZAR_TRY(files::WritableZarPath(p.rp.root, p.rp.volume, p.rp.rel));
    struct stat st {};
    if (::lstat(p.abs.c_str(), &st) == 0) return Fail(ErrDestinationExists);
    if (errno != ENOENT) return Fail(base::OsErr("lstat", p.abs, errno));
    ZAR_CHECK(ctx.Err());
    return p;
  };
  placed first;
  {
    auto lk = core_.lock();
    auto p = place();
    if (!p) return failed(p.error());
    first = std::move(*p);
  }

  if (auto st = acquireBinarySlot(ctx); !st) return failed(st.error());
  struct SlotBack {
    BinaryTransactions* t;
    ~SlotBack() { t->releaseBinarySlot(); }
  } slot_back{this};
  if (int64_t declared = binarySourceSize(ctx, *source); declared >= 0) {
    if (declared > *lim) return failed(ErrBinaryTooLarge);
    if (auto st = checkBinaryCapacity(first.dir.root, declared, 0); !st) return failed(st.error());
  }

  auto staged = stageBinary(ctx, first.dir.root, *source, *lim, progress);
  if (!staged) return failed(staged.error());
  // Declared after the slot guard, so the stage and lease go before the slot.
  struct StageGone {
    stagedBinary& s;
    ~StageGone() {
      ::unlink(s.path.c_str());
      if (s.lease) s.lease->Close();
    }
  } stage_gone{*staged};
  reportTransfer(progress, staged->id, "committing", staged->size, staged->size);

  auto lk = core_.lock();
  auto now = place();
  if (!now) return failed(now.error());
  if (now->dir.volume != first.dir.volume || base::Clean(now->dir.root) != base::Clean(first.dir.root) ||
      !binaryPathWithinRoot(now->dir.root, staged->path))
    return failed(ErrFileChanged);
  if (::chmod(staged->path.c_str(), 0644) != 0) return failed(base::OsErr("chmod", staged->path, errno));

  binaryCommitJournal j;
  j.Operation = "create";
  j.ZarPath = now->rp.canonical;
  j.Stage = staged->path;
  j.Target = now->abs;
  j.NewVersion = staged->version;
  auto journal = writeBinaryCommitJournal(now->dir.root, j);
  if (!journal) return failed(journal.error());
  if (auto st = binaryFault("journal-written"); !st) {
    ::unlink(journal->c_str());
    return failed(st.error());
  }
  if (::link(staged->path.c_str(), now->abs.c_str()) != 0) {
    int code = errno;
    ::unlink(journal->c_str());
    if (code == EEXIST) return failed(ErrDestinationExists);
    return failed(base::OsErr("link", now->abs, code));
  }
  (void)::unlink(staged->path.c_str());
  (void)binaryFault("linked");

  auto [res, ev, indexed] = indexBinaryCommitLocked(ctx, now->abs, staged->size, staged->version, staged->info,
                                                    now->rp, "binary-create");
  if (indexed) {
    (void)::unlink(journal->c_str());
    lk.unlock();
    reportTransfer(progress, staged->id, "indexing", staged->size, staged->size);
    reportTransfer(progress, staged->id, "complete", staged->size, staged->size);
    if (!ev.Reason.empty()) core_.events().publish(ev);
    return {std::move(res), Status{}};
  }
  // The file is in place; its journal stays for recovery to index it again.
  IndexEvent kept;
  if (auto again = index_.applyLocked(base::WithoutCancel(ctx), {now->rp.canonical}); again && !again->Reason.empty())
    kept = std::move(*again);
  lk.unlock();
  if (!kept.Reason.empty()) core_.events().publish(kept);
  reportTransfer(progress, staged->id, "committed", staged->size, staged->size);
  Error err(std::string(ErrBinaryIndexFailed.Text()) + ": " + indexed.error().Message(), {Error(ErrBinaryIndexFailed)});
  return {std::move(res), Fail(std::move(err))};
}

}  // namespace zar::app
