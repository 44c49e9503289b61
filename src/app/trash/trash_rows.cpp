// The trash store's handle, the ids of new items, and its part in volume renames and
// the engine's close.
#include "app/trash/trash_rows.h"

#include <string>

#include "app/core/core.h"
#include "app/errors.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "trash/store.h"

namespace zar::app {

namespace {

// Draws of uniqueID before it gives up.
constexpr int kTrashIDTries = 8;

}  // namespace

Result<std::shared_ptr<trash::Store>> TrashRows::ensureStoreLocked() {
  if (store_) return store_;
  const std::string path = trash::StorePath(core_.Root);
  auto st = trash::Store::Open(path);
  // A reading command may run in a project it may not write (another user's), where
  // the store cannot be created, switched to its journal or given its schema: it reads
  // the file as it is.
  if (!st && core_.forReading()) {
    if (auto ro = trash::Store::OpenReadOnly(path)) st = std::move(ro);
  }
  if (!st) return Fail(st.error());
  store_ = std::move(*st);
  return store_;
}

Status TrashRows::closeStoreLocked() {
  if (!store_) return {};
  std::shared_ptr<trash::Store> st = std::move(store_);
  store_.reset();
  return st->Close();
}

Result<std::string> TrashRows::uniqueID() const {
  for (int i = 0; i < kTrashIDTries; ++i) {
    std::string id = ZAR_TRY(trash::NewID());
    auto info = base::Lstat(trash::PayloadPath(core_.Root, id));
    // Only a definite "nothing there" frees the name; an unreadable one counts as taken.
    if (!info && info.error().Is(base::ErrNotExist)) return id;
  }
  return Fail(ErrTrashIDExhausted);
}

const std::string& TrashRows::root() const { return core_.Root; }

Status TrashRows::RenameVolumeLocked(std::string_view id, std::string_view new_id, VolumeRenameCounts& /*counts*/) {
  // A project that never trashed anything gets no trash.sqlite from a rename.
  if (!storeOpenLocked() && !base::Exists(trash::StorePath(core_.Root))) return {};
  auto st = ZAR_TRY(ensureStoreLocked());
  auto moved = st->RewriteOriginalPrefix("@" + std::string(id), "@" + std::string(new_id));
  if (!moved) return Fail(moved.error());
  return {};
}

}  // namespace zar::app
