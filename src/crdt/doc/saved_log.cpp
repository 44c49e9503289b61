#include "crdt/doc/saved_log.h"

#include <cstdint>
#include <algorithm>
#include <unordered_map>

#include "base/hash.h"
#include "crdt/doc/varint.h"

namespace zar::crdt::doc {

namespace saved_log {
namespace {

// The op kinds of the change encoding.
enum : uint8_t { kPut = 1, kMakeText = 2, kDelKey = 3, kInsert = 4, kDelElem = 5 };
enum : uint8_t { kColumnar = 0, kVerbatim = 1 };
// No change names more actors than the engine accepts.
constexpr uint64_t kMaxChangeActors = 1024;

enum Column {
  kFlags,
  kRawChanges,
  kActorTable,
  kActorRefs,
  kSeqs,
  kStarts,
  kTimes,
  kDeps,
  kOpCounts,
  kKinds,
  kObjs,
  kRefs,
  kRefActors,
  kStrings,
  kPreds,
  kLengths,
  kCodePoints,
  kColumnCount
};

void put(std::string& out, uint64_t v) { putVarint(out, v); }

// Differences wrap around 64 bits, so every value goes back exactly as it came.
void putSigned(std::string& out, uint64_t diff) {
  put(out, (diff << 1) ^ static_cast<uint64_t>(static_cast<int64_t>(diff) >> 63));
}
uint64_t unsign(uint64_t z) { return (z >> 1) ^ (0 - (z & 1)); }


using In = VarintReader;

// The dependencies a change names, read from its own bytes; none when its head does
// not read (such a change is refused when applied anyway).
std::vector<std::string_view> depsOf(std::string_view bytes) {
  In r(bytes, false);
  uint64_t na = r.varint();
  if (!r.ok || na > bytes.size() / 16) return {};
  r.take(16 * na);
  r.varint();
  r.varint();
  r.varint();
  uint64_t nd = r.varint();
  if (!r.ok || nd > bytes.size() / 32) return {};
  std::vector<std::string_view> out;
  for (uint64_t i = 0; i < nd; ++i) out.push_back(r.take(32));
  if (!r.ok) return {};
  return out;
}

// What the log so far predicts of the next change, kept alike by both sides.
struct Predict {
  std::unordered_map<uint64_t, uint64_t> last_seq;  // by actor table index
  uint64_t next_start = 1;
};

class Encoder {
 public:
  explicit Encoder(const std::vector<LoggedChange>& log) : log_(log) {
    by_hash_.reserve(log.size());
    referenced_.assign(log.size(), false);
  }

  void Add(const LoggedChange& c) {
    size_t sizes[kColumnCount];
    for (int k = 0; k < kColumnCount; ++k) sizes[k] = cols_[k].size();
    size_t actors = table_.size();
    std::vector<std::string_view> deps;
    if (columnar(c.bytes, deps)) {
      cols_[kFlags].push_back(static_cast<char>(kColumnar));
    } else {
      for (int k = 0; k < kColumnCount; ++k) cols_[k].resize(sizes[k]);
      while (table_.size() > actors) {
        index_.erase(table_.back());
        table_.pop_back();
      }
      cols_[kFlags].push_back(static_cast<char>(kVerbatim));
      putBytes(cols_[kRawChanges], c.bytes);
      deps = depsOf(c.bytes);
    }
    for (std::string_view d : deps) {
      auto it = by_hash_.find(d);
      if (it != by_hash_.end()) referenced_[it->second] = true;
    }
    by_hash_.emplace(c.hash, count_++);
  }

  std::string Finish() {
    // The heads are the changes no later change depends on; saved sorted, as the load
    // finds them.
    std::vector<std::string_view> heads;
    for (size_t i = 0; i < count_; ++i) {
      if (!referenced_[i]) heads.push_back(log_[i].hash);
    }
    std::sort(heads.begin(), heads.end());
    heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
    std::string out;
    size_t total = 16 + 32 * heads.size();
    for (const std::string& c : cols_) total += c.size() + 5;
    out.reserve(total);
    for (const std::string& c : cols_) putBytes(out, c);
    put(out, heads.size());
    for (std::string_view h : heads) out.append(h);
    return out;
  }

 private:
  // Spreads a change over the columns; false when it is one the columns cannot give
  // back byte for byte (it is then kept whole).
  bool columnar(std::string_view bytes, std::vector<std::string_view>& deps) {
    In r(bytes, true);
    uint64_t na = r.varint();
    if (!r.ok || na == 0 || na > kMaxChangeActors) return false;
    put(cols_[kActorRefs], na);
    std::vector<uint64_t> locals;
    for (uint64_t i = 0; i < na; ++i) {
      std::string_view a = r.take(16);
      if (!r.ok) return false;
      auto [it, added] = index_.emplace(a, table_.size());
      if (added) {
        table_.push_back(it->first);
        cols_[kActorTable].append(a);
      }
      locals.push_back(it->second);
      put(cols_[kActorRefs], it->second);
    }
    uint64_t seq = r.varint();
    uint64_t start = r.varint();
    uint64_t time = r.varint();
    if (!r.ok) return false;
    uint64_t& last = predict_.last_seq[locals[0]];
    putSigned(cols_[kSeqs], seq - (last + 1));
    putSigned(cols_[kStarts], start - predict_.next_start);
    put(cols_[kTimes], time);
    uint64_t nd = r.varint();
    if (!r.ok || nd > bytes.size() / 32) return false;
    put(cols_[kDeps], nd);
    for (uint64_t i = 0; i < nd; ++i) {
      std::string_view d = r.take(32);
      if (!r.ok) return false;
      auto it = by_hash_.find(d);
      if (it == by_hash_.end()) return false;
      put(cols_[kDeps], count_ - it->second);
      deps.push_back(d);
    }
    uint64_t nops = r.varint();
    if (!r.ok || nops > bytes.size()) return false;
    put(cols_[kOpCounts], nops);
    uint64_t ctr = start;
    auto ref = [&] {
      uint64_t c = r.varint();
      uint64_t a = r.varint();
      putSigned(cols_[kRefs], c - ctr);
      put(cols_[kRefActors], a);
    };
    for (uint64_t i = 0; i < nops; ++i) {
      uint8_t kind = r.byte();
      cols_[kKinds].push_back(static_cast<char>(kind));
      uint64_t width = 1;
      if (kind == kPut || kind == kMakeText || kind == kDelKey) {
        putBytes(cols_[kStrings], r.bytes());
        if (kind == kPut) putBytes(cols_[kStrings], r.bytes());
        uint64_t np = r.varint();
        if (!r.ok || np > bytes.size()) return false;
        put(cols_[kPreds], np);
        for (uint64_t j = 0; j < np && r.ok; ++j) ref();
      } else if (kind == kInsert || kind == kDelElem) {
        put(cols_[kObjs], r.varint());
        put(cols_[kObjs], r.varint());
        ref();
        if (kind == kInsert) {
          width = r.varint();
          if (!r.ok || width == 0 || width > bytes.size()) return false;
          put(cols_[kLengths], width);
          for (uint64_t j = 0; j < width && r.ok; ++j) put(cols_[kCodePoints], r.varint());
        }
      } else {
        return false;
      }
      if (!r.ok) return false;
      ctr += width;
    }
    if (!r.ok || !r.done()) return false;
    last = seq;
    predict_.next_start = std::max(predict_.next_start, ctr);
    return true;
  }

  std::string cols_[kColumnCount];
  // Views into the log's own bytes, which outlive the encoding.
  std::vector<std::string_view> table_;
  std::unordered_map<std::string_view, uint64_t> index_;
  const std::vector<LoggedChange>& log_;
  std::unordered_map<std::string_view, size_t> by_hash_;
  std::vector<bool> referenced_;
  Predict predict_;
  size_t count_ = 0;
};

bool decode(std::string_view raw, const std::function<bool(std::string_view, std::string_view)>& take) {
  In r(raw, false);
  std::vector<In> cols;
  cols.reserve(kColumnCount);
  for (int k = 0; k < kColumnCount; ++k) cols.emplace_back(r.bytes(), false);
  uint64_t nheads = r.varint();
  if (!r.ok || nheads > raw.size() / 32) return false;
  std::string_view saved_heads = r.take(32 * nheads);
  if (!r.ok || !r.done()) return false;

  std::vector<std::string_view> table;
  In& flags = cols[kFlags];
  // Every change's hash, 32 bytes each, end to end: reserved whole, so views into it
  // stay put.
  const size_t count = static_cast<size_t>(flags.e - flags.p);
  std::string hashes;
  hashes.reserve(32 * count);
  auto hashAt = [&](size_t i) { return std::string_view(hashes).substr(32 * i, 32); };
  std::vector<bool> referenced(count, false);
  // Only a change kept whole names its dependencies by hash.
  std::unordered_map<std::string_view, size_t> by_hash;
  size_t mapped = 0;
  Predict predict;
  std::string out;
  auto broken = [&] {
    for (const In& c : cols) {
      if (!c.ok) return true;
    }
    return false;
  };
  for (size_t index = 0; index < count; ++index) {
    uint8_t flag = flags.byte();
    out.clear();
    if (flag == kVerbatim) {
      std::string_view b = cols[kRawChanges].bytes();
      if (!cols[kRawChanges].ok) return false;
      out.assign(b);
      for (; mapped < index; ++mapped) by_hash.emplace(hashAt(mapped), mapped);
      for (std::string_view d : depsOf(b)) {
        auto it = by_hash.find(d);
        if (it != by_hash.end()) referenced[it->second] = true;
      }
    } else if (flag == kColumnar) {
      In& ar = cols[kActorRefs];
      uint64_t na = ar.varint();
      if (!ar.ok || na == 0 || na > kMaxChangeActors) return false;
      put(out, na);
      uint64_t author = 0;
      for (uint64_t i = 0; i < na; ++i) {
        uint64_t g = ar.varint();
        if (!ar.ok || g > table.size()) return false;
        if (g == table.size()) {
          table.push_back(cols[kActorTable].take(16));
          if (!cols[kActorTable].ok) return false;
        }
        if (i == 0) author = g;
        out.append(table[g]);
      }
      uint64_t& last = predict.last_seq[author];
      uint64_t seq = last + 1 + unsign(cols[kSeqs].varint());
      uint64_t start = predict.next_start + unsign(cols[kStarts].varint());
      put(out, seq);
      put(out, start);
      put(out, cols[kTimes].varint());
      In& dc = cols[kDeps];
      uint64_t nd = dc.varint();
      if (broken()) return false;
      put(out, nd);
      for (uint64_t i = 0; i < nd; ++i) {
        uint64_t back = dc.varint();
        if (!dc.ok || back == 0 || back > index) return false;
        out.append(hashAt(index - back));
        referenced[index - back] = true;
      }
      uint64_t nops = cols[kOpCounts].varint();
      if (!cols[kOpCounts].ok) return false;
      put(out, nops);
      uint64_t ctr = start;
      auto ref = [&] {
        put(out, ctr + unsign(cols[kRefs].varint()));
        put(out, cols[kRefActors].varint());
      };
      for (uint64_t i = 0; i < nops; ++i) {
        uint8_t kind = cols[kKinds].byte();
        if (!cols[kKinds].ok) return false;
        out.push_back(static_cast<char>(kind));
        uint64_t width = 1;
        if (kind == kPut || kind == kMakeText || kind == kDelKey) {
          putBytes(out, cols[kStrings].bytes());
          if (kind == kPut) putBytes(out, cols[kStrings].bytes());
          uint64_t np = cols[kPreds].varint();
          if (broken()) return false;
          put(out, np);
          for (uint64_t j = 0; j < np; ++j) {
            ref();
            if (broken()) return false;
          }
        } else if (kind == kInsert || kind == kDelElem) {
          put(out, cols[kObjs].varint());
          put(out, cols[kObjs].varint());
          ref();
          if (kind == kInsert) {
            width = cols[kLengths].varint();
            if (broken() || width == 0) return false;
            put(out, width);
            for (uint64_t j = 0; j < width; ++j) {
              put(out, cols[kCodePoints].varint());
              if (!cols[kCodePoints].ok) return false;
            }
          }
        } else {
          return false;
        }
        if (broken()) return false;
        ctr += width;
      }
      if (broken()) return false;
      last = seq;
      predict.next_start = std::max(predict.next_start, ctr);
    } else {
      return false;
    }
    hashes.append(base::Sha256Raw(out));
    if (!take(out, hashAt(index))) return false;
  }
  for (const In& c : cols) {
    if (!c.ok || !c.done()) return false;
  }
  std::vector<std::string_view> heads;
  for (size_t i = 0; i < count; ++i) {
    if (!referenced[i]) heads.push_back(hashAt(i));
  }
  std::sort(heads.begin(), heads.end());
  if (heads.size() != nheads) return false;
  for (size_t i = 0; i < heads.size(); ++i) {
    if (saved_heads.substr(32 * i, 32) != heads[i]) return false;
  }
  return true;
}

}  // namespace
}  // namespace saved_log

std::string EncodeLog(const std::vector<LoggedChange>& changes) {
  saved_log::Encoder enc(changes);
  for (const LoggedChange& c : changes) enc.Add(c);
  return enc.Finish();
}

bool DecodeLog(std::string_view raw, const std::function<bool(std::string_view, std::string_view)>& take) {
  return saved_log::decode(raw, take);
}

}  // namespace zar::crdt::doc
