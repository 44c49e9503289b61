#include "crdt/doc/text.h"

#include <algorithm>

namespace zar::crdt::doc {

namespace {
constexpr size_t kBlockMax = 512;

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

Text::Text() { blocks_.push_back(std::make_unique<Block>()); }

size_t Text::find(const Block& b, OpId id) const {
  for (size_t i = 0; i < b.elems.size(); ++i) {
    if (b.elems[i].id == id) return i;
  }
  return b.elems.size();
}

void Text::split(size_t bi) {
  Block& b = *blocks_[bi];
  auto nb = std::make_unique<Block>();
  size_t half = b.elems.size() / 2;
  nb->elems.assign(b.elems.begin() + static_cast<ptrdiff_t>(half), b.elems.end());
  b.elems.resize(half);
  for (const Elem& e : nb->elems) {
    where_[e.id.Key()] = nb.get();
    if (!e.dead) {
      size_t w = Utf16Units(e.cp);
      nb->units += w;
      b.units -= w;
    }
  }
  blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(bi + 1), std::move(nb));
  for (size_t i = bi + 1; i < blocks_.size(); ++i) blocks_[i]->index = i;
}

void Text::Insert(OpId ref, OpId id, uint32_t cp, const ActorOrder& order) {
  size_t bi = 0;
  size_t i = 0;
  if (!ref.IsHead()) {
    auto it = where_.find(ref.Key());
    if (it == where_.end()) return;  // the caller checks references before applying
    bi = it->second->index;
    i = find(*it->second, ref) + 1;
  }
  for (;;) {
    if (i == blocks_[bi]->elems.size()) {
      if (bi + 1 == blocks_.size()) break;
      ++bi;
      i = 0;
      continue;
    }
    if (!order.Greater(blocks_[bi]->elems[i].id, id)) break;
    ++i;
  }
  // An insert at the start of a block goes to the end of the one before, so appends
  // in typing order fill blocks instead of growing the next one from its front.
  if (i == 0 && bi > 0) {
    --bi;
    i = blocks_[bi]->elems.size();
  }
  Block& b = *blocks_[bi];
  b.elems.insert(b.elems.begin() + static_cast<ptrdiff_t>(i), Elem{id, cp, false});
  b.units += Utf16Units(cp);
  where_[id.Key()] = &b;
  if (b.elems.size() > kBlockMax) split(bi);
}

void Text::Delete(OpId id) {
  auto it = where_.find(id.Key());
  if (it == where_.end()) return;
  Block& b = *it->second;
  size_t i = find(b, id);
  if (i == b.elems.size() || b.elems[i].dead) return;
  b.elems[i].dead = true;
  b.units -= Utf16Units(b.elems[i].cp);
}

Text::Cut Text::CutAt(size_t pos) const {
  Cut cut;
  if (pos == 0) {
    cut.ok = true;
    return cut;
  }
  size_t seen = 0;
  for (const auto& bp : blocks_) {
    if (seen + bp->units < pos) {
      seen += bp->units;
      continue;
    }
    for (const Elem& e : bp->elems) {
      if (e.dead) continue;
      seen += Utf16Units(e.cp);
      if (seen == pos) {
        cut.before = e.id;
        cut.ok = true;
        return cut;
      }
      if (seen > pos) return cut;  // inside a surrogate pair
    }
  }
  return cut;  // past the end
}

bool Text::Covering(size_t pos, size_t count, std::vector<OpId>& out) const {
  if (count == 0) return true;
  size_t seen = 0;
  size_t end = pos + count;
  for (const auto& bp : blocks_) {
    if (seen + bp->units <= pos) {
      seen += bp->units;
      continue;
    }
    for (const Elem& e : bp->elems) {
      if (e.dead) continue;
      size_t w = Utf16Units(e.cp);
      if (seen >= pos) {
        out.push_back(e.id);
      } else if (seen + w > pos) {
        return false;  // the range starts inside a pair
      }
      seen += w;
      if (seen == end) return true;
      if (seen > end) return false;
    }
  }
  return false;
}

void Text::Visible(std::vector<OpId>& ids, std::vector<uint32_t>& cps) const {
  for (const auto& bp : blocks_) {
    for (const Elem& e : bp->elems) {
      if (e.dead) continue;
      ids.push_back(e.id);
      cps.push_back(e.cp);
    }
  }
}

size_t Text::Units() const {
  size_t n = 0;
  for (const auto& bp : blocks_) n += bp->units;
  return n;
}

std::string Text::String() const {
  std::string out;
  for (const auto& bp : blocks_) {
    for (const Elem& e : bp->elems) {
      if (!e.dead) appendUtf8(out, e.cp);
    }
  }
  return out;
}

}  // namespace zar::crdt::doc
