// The one open typed-document index of the engine.
#include "app/core/core.h"
#include "doctypes/store.h"

namespace zar::app {

Result<std::shared_ptr<doctypes::Store>> Core::ensureTypeStore() {
  if (docs_) return docs_;
  auto st = doctypes::Store::Open(doctypes::StorePath(Root));
  if (!st) return Fail(st.error());
  // A store whose memory copy cannot be loaded is closed and not kept, so the next
  // caller tries again rather than listing from an empty copy.
  if (auto warm = (*st)->Warm(); !warm) {
    (void)(*st)->Close();
    return Fail(warm.error());
  }
  docs_ = std::move(*st);
  return docs_;
}

void Core::openTypeStoreAhead() {
  {
    std::lock_guard lk(mu_);
    if (docs_) return;
  }
  auto st = doctypes::Store::Open(doctypes::StorePath(Root));
  if (!st) return;
  if (auto warm = (*st)->Warm(); !warm) {
    (void)(*st)->Close();
    return;
  }
  std::lock_guard lk(mu_);
  if (!docs_) {
    docs_ = std::move(*st);
    return;
  }
  // Another caller opened it meanwhile: theirs is the one kept.
  (void)(*st)->Close();
}

}  // namespace zar::app
