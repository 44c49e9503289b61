// The one index commit every engine write ends with, and the trash store and trash
// ids that the writers keeping previous bytes share.
#include <algorithm>

#include "app/core/core.h"
#include "app/errors.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "files/index/store.h"
#include "trash/store.h"

namespace zar::app {

namespace {

// Events list at most this many paths.
constexpr size_t kMaxEventPaths = 64;
// Draws of uniqueTrashID before it gives up.
constexpr int kTrashIDTries = 8;

}  // namespace

Result<files::Meta> Core::writeIndexMetaLocked(files::Store& st, base::Time at, std::string_view volume) {
  files::Meta meta;
  // The record cache mirrors the shared index only; a shard counts its own rows.
  if (cache_ && &st == store_.get()) {
    meta.Files = static_cast<int64_t>(cache_->size());
  } else {
    auto n = st.Count();
    if (!n) return Fail(n.error());
    meta.Files = *n;
  }
  meta.Directories = static_cast<int64_t>(dirs_.size());
  meta.Volume = volume.empty() ? "home" : std::string(volume);
  meta.ScannedAt = at;
  meta.Root = Root;
  ZAR_CHECK(st.WriteMeta(meta));
  return meta;
}

Result<IndexEvent> Core::commitIndex(files::Store& st, const std::vector<std::string>& changed,
                                     std::string_view reason) {
  // Aliasing, not owning: the caller holds the store for the whole call.
  std::shared_ptr<files::Store> held(std::shared_ptr<files::Store>(), &st);
  return commitIndex(std::vector<indexTouch>{{held, "home"}}, changed, reason);
}

Result<IndexEvent> Core::commitIndex(const std::vector<indexTouch>& touched, const std::vector<std::string>& changed,
                                     std::string_view reason) {
  base::Time now = base::Time::Now();
  IndexEvent ev;
  bool first = true;
  for (const auto& t : touched) {
    auto meta = writeIndexMetaLocked(*t.st, now, t.volume);
    if (!meta) return Fail(meta.error());
    if (first) {
      ev.Files = meta->Files;
      ev.Directories = meta->Directories;
      first = false;
    }
  }
  ev.Reason = std::string(reason);
  ev.ScannedAt = now;
  size_t n = std::min(changed.size(), kMaxEventPaths);
  ev.Paths.assign(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(n));
  return ev;
}

Result<std::shared_ptr<trash::Store>> Core::ensureTrashStore() {
  if (trash_) return trash_;
  const std::string path = trash::StorePath(Root);
  auto st = trash::Store::Open(path);
  // A reading command may run in a project it may not write (another user's), where
  // the store cannot be created, switched to its journal or given its schema: it reads
  // the file as it is.
  if (!st && for_reading_) {
    if (auto ro = trash::Store::OpenReadOnly(path)) st = std::move(ro);
  }
  if (!st) return Fail(st.error());
  trash_ = std::move(*st);
  return trash_;
}

Status Core::closeTrashStoreLocked() {
  if (!trash_) return {};
  std::shared_ptr<trash::Store> st = std::move(trash_);
  trash_.reset();
  return st->Close();
}

Result<std::string> Core::uniqueTrashID() const {
  for (int i = 0; i < kTrashIDTries; ++i) {
    std::string id = ZAR_TRY(trash::NewID());
    auto info = base::Lstat(trash::PayloadPath(Root, id));
    // Only a definite "nothing there" frees the name; an unreadable one counts as taken.
    if (!info && info.error().Is(base::ErrNotExist)) return id;
  }
  return Fail(ErrTrashIDExhausted);
}

}  // namespace zar::app
