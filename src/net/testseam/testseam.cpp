#include "net/testseam/testseam.h"

#include <memory>
#include <utility>

#include "net/dial_internal.h"

namespace zar::net::testseam {

void Install(TestDialSeam seam) {
  std::atomic_store(&internal::testDialSeamSlot(), std::make_shared<const TestDialSeam>(std::move(seam)));
}

void Reset() { std::atomic_store(&internal::testDialSeamSlot(), std::shared_ptr<const TestDialSeam>()); }

}  // namespace zar::net::testseam
