// Op ids: (counter, actor) pairs, counters being Lamport clocks. Actors are kept as
// indexes into a document's actor table; ordering compares the actors' bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zar::crdt::doc {

struct OpId {
  uint64_t counter = 0;  // 0 is the head of a sequence, before every element
  uint32_t actor = 0;
  bool IsHead() const { return counter == 0; }
  uint64_t Key() const { return (counter << 16) | actor; }
  bool operator==(const OpId&) const = default;
};

inline constexpr OpId kHead{};

// The document's actors (16 bytes each), by index.
struct ActorOrder {
  std::vector<std::string> actors;
  // true when a is greater than b: the greater counter, then the greater actor bytes.
  bool Greater(OpId a, OpId b) const {
    if (a.counter != b.counter) return a.counter > b.counter;
    if (a.actor == b.actor) return false;
    return std::memcmp(actors[a.actor].data(), actors[b.actor].data(), 16) > 0;
  }
};

inline size_t Utf16Units(uint32_t cp) { return cp >= 0x10000 ? 2 : 1; }

}  // namespace zar::crdt::doc
