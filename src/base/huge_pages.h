// Large buffers backed by huge pages where the system offers them on request.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace zar::base {

// Gives v (a vector or string) room for n elements and, when that is tens of megabytes,
// asks for huge pages over it before anything touches it: on 4 KiB pages the first
// touch of a decoded picture or a read file is one fault per page, which costs more than
// the work done on it. v must be empty.
template <class Container>
void ReserveHugePages(Container& v, size_t n) {
  constexpr size_t kHuge = size_t(2) << 20;
  v.reserve(n);
  const size_t bytes = n * sizeof(typename Container::value_type);
  if (bytes < 4 * kHuge) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(v.data());
  const uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (start + bytes) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace zar::base
