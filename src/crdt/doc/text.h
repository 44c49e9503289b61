// A text object: an RGA sequence of code points with tombstones, kept in blocks that
// count their visible UTF-16 units, so a position is found by summing block counts
// rather than by walking every element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "crdt/doc/opid.h"

namespace zar::crdt::doc {

class Text {
 public:
  struct Elem {
    OpId id;
    uint32_t cp = 0;
    bool dead = false;
  };
  // Where a splice position falls: the visible element just before it (Head when none).
  struct Cut {
    OpId before;
    bool ok = false;
  };

  Text();
  Text(Text&&) noexcept = default;
  Text& operator=(Text&&) noexcept = default;

  // Places id after ref, past the elements already there with a greater id: those were
  // inserted at the same place concurrently and keep the earlier position.
  void Insert(OpId ref, OpId id, uint32_t cp, const ActorOrder& order);
  void Delete(OpId id);
  bool Has(OpId id) const { return where_.count(id.Key()) != 0; }

  // The element before UTF-16 position pos, refused inside a surrogate pair or past the end.
  Cut CutAt(size_t pos) const;
  // The visible elements covering count units from pos; false when the range ends
  // inside a pair or past the end.
  bool Covering(size_t pos, size_t count, std::vector<OpId>& out) const;
  void Visible(std::vector<OpId>& ids, std::vector<uint32_t>& cps) const;
  size_t Units() const;
  std::string String() const;

 private:
  struct Block {
    std::vector<Elem> elems;
    size_t units = 0;
    size_t index = 0;
  };
  void split(size_t bi);
  size_t find(const Block& b, OpId id) const;

  std::vector<std::unique_ptr<Block>> blocks_;
  std::unordered_map<uint64_t, Block*> where_;
};

}  // namespace zar::crdt::doc
