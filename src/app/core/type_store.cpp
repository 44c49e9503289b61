// The one open typed-document index of the engine.
#include "app/core/core.h"
#include "doctypes/store.h"

namespace zar::app {
namespace {

// The store at root with its memory copy loaded. A store whose copy cannot be loaded
// is closed and not kept, so the next caller tries again rather than listing from an
// empty copy.
Result<std::shared_ptr<doctypes::Store>> openLoaded(const std::string& root) {
  auto st = ZAR_TRY(doctypes::Store::Open(doctypes::StorePath(root)));
  if (auto warm = st->Warm(); !warm) {
    (void)st->Close();
    return Fail(warm.error());
  }
  return st;
}

}  // namespace

Result<std::shared_ptr<doctypes::Store>> Core::ensureTypeStore() {
  if (docs_) {
    // A store opened for a removal alone has no memory copy yet.
    ZAR_CHECK(docs_->Warm());
    return docs_;
  }
  docs_ = ZAR_TRY(openLoaded(Root));
  return docs_;
}

Result<std::shared_ptr<doctypes::Store>> Core::typeStoreForRemoval() {
  // Loading the memory copy reads every document's row, and a removal from a copy not
  // yet loaded has nothing to do there: the copy is loaded by the first reader.
  if (!docs_) docs_ = ZAR_TRY(doctypes::Store::Open(doctypes::StorePath(Root)));
  return docs_;
}

void Core::openTypeStoreAhead() {
  std::shared_ptr<doctypes::Store> open;
  {
    base::MutexLock lk(mainMutex());
    open = docs_;
  }
  if (open) {
    (void)open->Warm();
    return;
  }
  auto st = openLoaded(Root);
  if (!st) return;
  base::MutexLock lk(mainMutex());
  if (!docs_) {
    docs_ = std::move(*st);
    return;
  }
  // Another caller opened it meanwhile: theirs is the one kept.
  (void)(*st)->Close();
}

}  // namespace zar::app
