#include "base/published.h"

#include <array>

namespace zar::base::published_internal {

namespace {

struct Slot {
  uint64_t id = 0;
  uint64_t gen = 0;
  std::shared_ptr<const void> value;
};

// A few values are read on every request; a thread that reads more takes turns.
constexpr size_t kSlots = 16;

struct ThreadCopies {
  std::array<Slot, kSlots> slots;
  size_t next = 0;  // the slot a new id takes
};

thread_local ThreadCopies copies;

std::atomic<uint64_t> ids{0};

}  // namespace

uint64_t NewID() { return ids.fetch_add(1, std::memory_order_relaxed) + 1; }

bool Kept(uint64_t id, uint64_t gen, std::shared_ptr<const void>* out) {
  for (const Slot& s : copies.slots) {
    if (s.id == id) {
      if (s.gen != gen) return false;
      *out = s.value;
      return true;
    }
  }
  return false;
}

void Keep(uint64_t id, uint64_t gen, std::shared_ptr<const void> v) {
  // The copy names the value through a holder of this thread's own, so the counts its
  // loads take and drop are on a line no other thread writes; the value's own count,
  // shared by every thread, moves only here.
  if (v) {
    auto holder = std::make_shared<const std::shared_ptr<const void>>(std::move(v));
    v = std::shared_ptr<const void>(holder, holder->get());
  }
  ThreadCopies& c = copies;
  for (Slot& s : c.slots) {
    if (s.id == id) {
      s.gen = gen;
      s.value = std::move(v);
      return;
    }
  }
  Slot& s = c.slots[c.next];
  c.next = (c.next + 1) % kSlots;
  s = Slot{id, gen, std::move(v)};
}

}  // namespace zar::base::published_internal
