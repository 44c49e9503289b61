// Replacement with a kept previous version.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/binary/binary_transactions.h"
#include "app/core/core.h"
#include "app/core/fingerprint.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/trash/superseded.h"
#include "app/trash/trash_rows.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "files/index/linkprobe.h"
#include "files/index/names.h"
#include "trash/store.h"

namespace zar::app {

namespace {

void report(const BinaryProgressFunc& progress, const std::string& id, std::string_view phase, int64_t n) {
  if (progress) progress(BinaryProgress{id, std::string(phase), n, n});
}

// The target as it is now: a plain regular file, described without following links.
Result<base::FileInfo> describeReplaceTarget(const std::string& abs) {
  auto info = files::LstatFound(abs);
  if (!info) return Fail(info.error());
  if (info->IsDir()) return Fail(files::ErrIsDirectory);
  if (info->IsRegular() && files::ProbeManagedLinkFile(abs)) return Fail(ErrLinkSave);
  if (!info->IsRegular()) return Fail(files::ErrNotRegular);
  return *info;
}

}  // namespace

Result<BinaryTransactions::replaceTarget> BinaryTransactions::binaryReplacementTargetLocked(std::string_view path) {
  replaceTarget t;
  t.rp = ZAR_TRY(core_.resolveLocked(path));
  if (t.rp.isVirtual) return Fail(files::ErrNotFound);
  if (t.rp.rel.empty()) return Fail(files::ErrProjectRoot);
  ZAR_CHECK(core_.refuseOfflineVolumeLocked(t.rp.volume));
  t.abs = ZAR_TRY(files::WritableZarPath(t.rp.root, t.rp.volume, t.rp.rel));
  t.info = ZAR_TRY(describeReplaceTarget(t.abs));
  return t;
}

std::pair<BinarySaveResult, Status> BinaryTransactions::ReplaceBinary(const base::Context& ctx,
                                                                      std::string_view path,
                                                                      std::string_view expected,
                                                                      BinarySource* source, int64_t limit,
                                                                      const BinaryProgressFunc& progress) {
  return replaceBinary(ctx, path, expected, source, limit, progress, std::nullopt);
}

std::pair<BinarySaveResult, Status> BinaryTransactions::replaceBinary(
    const base::Context& ctx, std::string_view path, std::string_view expected, BinarySource* source, int64_t limit,
    const BinaryProgressFunc& progress, const std::optional<editingLeaseCredentials>& creds) {
  using Out = std::pair<BinarySaveResult, Status>;
  startBinaryCleanup();
  auto failed = [](const Error& e) -> Out { return {BinarySaveResult{}, Fail(mapBinaryTransactionError(e))}; };
  if (base::TrimSpace(expected).empty()) return failed(ErrBinaryVersionRequired);
  auto lim = binaryLimit(limit);
  if (!lim) return failed(lim.error());
  if (!source) return failed(Error("binary transaction source is nil"));

  replaceTarget target;
  {
    auto lk = core_.lock();
    auto t = binaryReplacementTargetLocked(path);
    if (!t) return failed(t.error());
    target = std::move(*t);
  }
  auto current = fingerprintPath(ctx, target.abs);
  if (!current) return failed(current.error());
  if (*current != expected) return failed(ErrFileChanged);

  if (auto st = acquireBinarySlot(ctx); !st) return failed(st.error());
  struct SlotBack {
    BinaryTransactions* t;
    ~SlotBack() { t->releaseBinarySlot(); }
  } slot_back{this};
  int64_t declared = binarySourceSize(ctx, *source);
  if (declared > *lim) return failed(ErrBinaryTooLarge);
  if (auto st = checkBinaryCapacity(target.rp.root, std::max<int64_t>(declared, 0), target.info.size); !st)
    return failed(st.error());

  auto staged = stageBinary(ctx, target.rp.root, *source, *lim, progress);
  if (!staged) return failed(staged.error());
  struct StageGone {
    stagedBinary& s;
    ~StageGone() {
      ::unlink(s.path.c_str());
      if (s.lease) s.lease->Close();
    }
  } stage_gone{*staged};
  if (auto st = checkBinaryCapacity(target.rp.root, 0, target.info.size); !st) return failed(st.error());
  if (::chmod(staged->path.c_str(), 0600) != 0) return failed(base::OsErr("chmod", staged->path, errno));
  report(progress, staged->id, "committing", staged->size);

  auto [res, st] = commitBinaryReplacement(ctx, path, expected, *staged, progress, creds);
  if (!st) st = Fail(mapBinaryTransactionError(st.error()));
  return {std::move(res), std::move(st)};
}

Result<BinaryTransactions::preservedVersion> BinaryTransactions::preserveBinaryVersionLocked(
    const base::Context& ctx, const replaceTarget& target, std::string_view expected, const std::string& stage,
    std::string_view new_version) {
  preservedVersion out;
  ZAR_TRY(core_.ensureStore(true));
  ZAR_CHECK(core_.ensureDirs());
  out.store = ZAR_TRY(trash_.ensureStoreLocked());
  ZAR_CHECK(base::MkdirAll(trash::DirPath(core_.Root), 0755));
  out.item = ZAR_TRY(
      newSupersededItem(trash_, {target.rp.canonical, base::Base(target.rp.rel), target.info.size, base::Time::Now()}));
  std::string payload = trash::PayloadPath(core_.Root, out.item.ID);

  binaryCommitJournal j;
  j.Operation = "replace";
  j.ZarPath = target.rp.canonical;
  j.Stage = stage;
  j.Target = target.abs;
  j.ExpectedVersion = std::string(expected);
  j.NewVersion = std::string(new_version);
  j.Previous = out.item;
  out.journal = ZAR_TRY(writeBinaryCommitJournal(target.rp.root, j));

  auto undo = [&](Error e) -> Result<preservedVersion> {
    (void)out.store->Delete(out.item.ID);
    ::unlink(payload.c_str());
    ::unlink(out.journal.c_str());
    return Fail(std::move(e));
  };
  if (auto st = binaryFault("journal-written"); !st) return undo(st.error());
  if (auto st = copyBinaryVersion(ctx, target.abs, payload, target.info.mode, expected); !st) return undo(st.error());
  if (auto st = out.store->Insert(out.item); !st) return undo(st.error());
  if (auto st = binaryFault("previous-kept"); !st) return undo(st.error());
  return out;
}

std::pair<BinarySaveResult, Status> BinaryTransactions::commitBinaryReplacement(
    const base::Context& ctx, std::string_view path, std::string_view expected, stagedBinary& staged,
    const BinaryProgressFunc& progress, const std::optional<editingLeaseCredentials>& creds) {
  using Out = std::pair<BinarySaveResult, Status>;
  auto failed = [](Error e) -> Out { return {BinarySaveResult{}, Fail(std::move(e))}; };
  auto lk = core_.lock();
  if (auto st = ctx.Err(); !st) return failed(st.error());
  auto t = binaryReplacementTargetLocked(path);
  if (!t) return failed(t.error());
  replaceTarget& target = *t;
  if (auto st = core_.editing().authorizeFileReplacementLocked(target.rp.canonical, expected, target.info, creds);
      !st)
    return failed(st.error());
  if (!binaryPathWithinRoot(target.rp.root, staged.path)) return failed(ErrFileChanged);
  if (auto st = ctx.Err(); !st) return failed(st.error());
  if (::chmod(staged.path.c_str(), target.info.mode & 0777) != 0)
    return failed(base::OsErr("chmod", staged.path, errno));
  if (auto st = checkBinaryCapacity(target.rp.root, 0, target.info.size); !st) return failed(st.error());

  auto kept = preserveBinaryVersionLocked(ctx, target, expected, staged.path, staged.version);
  if (!kept) return failed(kept.error());
  // Held across the rename, so the replaced bytes' blocks are freed by the space
  // release rather than inside the rename, under the main lock.
  int replaced = ::open(target.abs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (::rename(staged.path.c_str(), target.abs.c_str()) != 0) {
    int code = errno;
    if (replaced >= 0) ::close(replaced);
    (void)kept->store->Delete(kept->item.ID);
    ::unlink(trash::PayloadPath(core_.Root, kept->item.ID).c_str());
    ::unlink(kept->journal.c_str());
    return failed(base::OsErr("rename", target.abs, code));
  }
  if (replaced >= 0 && !space_->Hand(replaced)) ::close(replaced);
  (void)binaryFault("renamed");
  core_.editing().advanceEditingLeaseLocked(target.rp.canonical, target.abs, staged.version, creds);

  auto [res, ev, indexed] =
      indexBinaryCommitLocked(ctx, target.abs, staged.size, staged.version, staged.info, target.rp, "binary-replace");
  res.Previous = kept->item;
  if (indexed) {
    (void)::unlink(kept->journal.c_str());
    lk.unlock();
    if (!ev.Reason.empty()) core_.events().publish(ev);
    report(progress, staged.id, "indexing", staged.size);
    report(progress, staged.id, "complete", staged.size);
    return {std::move(res), Status{}};
  }
  IndexEvent again_ev;
  if (auto again = index_.applyLocked(base::WithoutCancel(ctx), {target.rp.canonical}); again && !again->Reason.empty())
    again_ev = std::move(*again);
  lk.unlock();
  if (!again_ev.Reason.empty()) core_.events().publish(again_ev);
  report(progress, staged.id, "committed", staged.size);
  Error err(std::string(ErrBinaryIndexFailed.Text()) + ": " + indexed.error().Message(), {Error(ErrBinaryIndexFailed)});
  return {std::move(res), Fail(std::move(err))};
}

}  // namespace zar::app
