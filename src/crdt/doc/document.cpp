#include "crdt/doc/document.h"

#include "crdt/doc/saved_log.h"
#include "crdt/doc/varint.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/hash.h"
#include "base/json.h"
#include "base/utf8.h"

namespace zar::crdt::doc {

namespace {

enum OpKind : uint8_t { kPut = 1, kMakeText = 2, kDelKey = 3, kInsert = 4, kDelElem = 5 };

// A text edit whose difference grows past this many edits falls back to replacing
// everything between the common prefix and suffix.
constexpr int kMaxDiff = 1000;
constexpr uint64_t kMaxCounter = uint64_t{1} << 47;
constexpr uint32_t kMaxActors = 65535;

using Reader = VarintReader;

std::vector<uint32_t> codePoints(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto r = base::DecodeRune(s);
    out.push_back(static_cast<uint32_t>(r.cp));
    s.remove_prefix(r.width > 0 ? r.width : 1);
  }
  return out;
}

bool validCodePoint(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// The edit script from a to b, each entry 0 keep, 1 delete (of a), 2 insert (of b);
// empty with false when the difference grows past kMaxDiff.
bool myers(const uint32_t* a, int n, const uint32_t* b, int m, std::vector<uint8_t>& script) {
  int max = n + m;
  int lim = std::min(max, kMaxDiff);
  // Step d reads diagonal d+1 before writing any: one slot past the widest
  // diagonal keeps that read inside the table when both sides are empty.
  std::vector<int> v(2 * static_cast<size_t>(max) + 3, 0);
  std::vector<std::vector<int>> trace;
  auto at = [&](int k) -> int& { return v[static_cast<size_t>(k + max + 1)]; };
  for (int d = 0; d <= lim; ++d) {
    trace.emplace_back(v.begin() + (max + 1 - d), v.begin() + (max + 2 + d));
    for (int k = -d; k <= d; k += 2) {
      int x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) {
        ++x;
        ++y;
      }
      at(k) = x;
      if (x >= n && y >= m) {
        // Walk back through the saved rows.
        std::vector<uint8_t> rev;
        int cx = n, cy = m;
        for (int dd = d; dd > 0; --dd) {
          const std::vector<int>& row = trace[static_cast<size_t>(dd)];
          auto prev = [&](int kk) { return row[static_cast<size_t>(kk + dd)]; };
          int ck = cx - cy;
          int pk = (ck == -dd || (ck != dd && prev(ck - 1) < prev(ck + 1))) ? ck + 1 : ck - 1;
          int px = prev(pk);
          int py = px - pk;
          while (cx > px && cy > py) {
            rev.push_back(0);
            --cx;
            --cy;
          }
          if (cx == px) {
            rev.push_back(2);
            --cy;
          } else {
            rev.push_back(1);
            --cx;
          }
        }
        while (cx > 0 && cy > 0) {
          rev.push_back(0);
          --cx;
          --cy;
        }
        script.assign(rev.rbegin(), rev.rend());
        return true;
      }
    }
  }
  return false;
}

Error badDocument() { return Error("bad document"); }

}  // namespace

struct Document::Op {
  uint8_t kind = 0;
  std::string key;
  std::string value;
  std::vector<OpId> pred;
  OpId obj;
  OpId ref;  // insert: the element before; delete: the element removed
  std::vector<uint32_t> cps;
  uint64_t Width() const { return kind == kInsert ? cps.size() : 1; }
};

struct Document::Tx {
  uint32_t actor = 0;
  uint64_t start = 0;
  uint64_t width = 0;
  uint64_t nops = 0;
  std::vector<std::string> deps;
  std::vector<uint32_t> actors;
  std::unordered_map<uint32_t, uint32_t> local;
  std::string ops;
  bool run = false;
  OpId run_obj, run_ref, run_last;
  std::vector<uint32_t> run_cps;
  size_t run_bytes = 0;

  uint32_t localActor(uint32_t a) {
    auto [it, added] = local.emplace(a, static_cast<uint32_t>(actors.size()));
    if (added) actors.push_back(a);
    return it->second;
  }
  void putRef(std::string& out, OpId id) {
    putVarint(out, id.counter);
    putVarint(out, id.IsHead() ? 0 : localActor(id.actor));
  }
  size_t Size() const {
    return 48 + 16 * actors.size() + 32 * deps.size() + ops.size() + (run ? run_bytes + 32 : 0);
  }
};

Result<std::string> ParseActor(std::string_view hex) {
  if (hex.size() != 32) return Fail("bad actor id");
  auto raw = base::HexDecode(hex);
  if (!raw) return Fail("bad actor id");
  return *raw;
}

Document::Document(std::string actor) { self_ = intern(actor); }
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

uint32_t Document::intern(std::string_view actor) {
  std::string a(actor);
  a.resize(16, '\0');
  auto [it, added] = actor_index_.emplace(a, static_cast<uint32_t>(order_.actors.size()));
  if (added) order_.actors.push_back(a);
  return it->second;
}

void Document::SetActor(std::string actor) { self_ = intern(actor); }

Document Document::Clone(std::string actor) const {
  Document d(std::move(actor));
  for (const Change& c : changes_) (void)d.applyChange(c.bytes);
  return d;
}

const Document::Entry* Document::winner(const std::string& key) const {
  auto it = root_.find(key);
  if (it == root_.end() || it->second.empty()) return nullptr;
  const Entry* best = &it->second.front();
  for (const Entry& e : it->second) {
    if (order_.Greater(e.id, best->id)) best = &e;
  }
  return best;
}

std::vector<OpId> Document::preds(const std::string& key) const {
  std::vector<OpId> out;
  auto it = root_.find(key);
  if (it != root_.end()) {
    for (const Entry& e : it->second) out.push_back(e.id);
  }
  return out;
}

void Document::applyOp(const Op& op, OpId id) {
  switch (op.kind) {
    case kPut:
    case kMakeText:
    case kDelKey: {
      auto& entries = root_[op.key];
      std::erase_if(entries, [&](const Entry& e) {
        return std::find(op.pred.begin(), op.pred.end(), e.id) != op.pred.end();
      });
      if (op.kind == kPut) entries.push_back(Entry{id, false, op.value});
      if (op.kind == kMakeText) {
        entries.push_back(Entry{id, true, {}});
        texts_[id.Key()] = std::make_unique<Text>();
      }
      if (entries.empty()) root_.erase(op.key);
      break;
    }
    case kInsert: {
      Text& t = *texts_[op.obj.Key()];
      OpId ref = op.ref;
      for (size_t j = 0; j < op.cps.size(); ++j) {
        OpId e{id.counter + j, id.actor};
        t.Insert(ref, e, op.cps[j], order_);
        ref = e;
      }
      break;
    }
    case kDelElem:
      texts_[op.obj.Key()]->Delete(op.ref);
      break;
    default:
      break;
  }
  max_op_ = std::max(max_op_, id.counter + op.Width() - 1);
}

void Document::storeChange(Change c) {
  for (const std::string& d : c.deps) heads_.erase(d);
  heads_.insert(c.hash);
  uint64_t& seq = max_seq_[c.actor];
  seq = std::max(seq, c.seq);
  by_hash_.emplace(c.hash, changes_.size());
  changes_.push_back(std::move(c));
}

Result<bool> Document::applyChange(std::string_view bytes) { return applyChange(bytes, base::Sha256Raw(bytes)); }

Result<bool> Document::applyChange(std::string_view bytes, std::string hash) {
  if (by_hash_.count(hash)) return true;
  Reader r(bytes);
  uint64_t nactors = r.varint();
  if (!r.ok || nactors == 0 || nactors > 1024) return Fail("bad change");
  std::vector<std::string_view> actors;
  for (uint64_t i = 0; i < nactors; ++i) actors.push_back(r.take(16));
  Change c;
  c.seq = r.varint();
  uint64_t start = r.varint();
  (void)r.varint();  // time, always 0
  uint64_t ndeps = r.varint();
  if (!r.ok || ndeps > bytes.size() / 32) return Fail("bad change");
  for (uint64_t i = 0; i < ndeps; ++i) c.deps.emplace_back(r.take(32));
  if (!r.ok) return Fail("bad change");
  for (const std::string& d : c.deps) {
    if (!by_hash_.count(d)) return false;
  }
  if (order_.actors.size() + nactors > kMaxActors) return Fail("bad change");
  std::vector<uint32_t> map;
  for (auto a : actors) map.push_back(intern(a));
  c.actor = map[0];
  auto readRef = [&](OpId& id) {
    id.counter = r.varint();
    uint64_t a = r.varint();
    if (a >= map.size()) {
      r.ok = false;
      return;
    }
    id.actor = id.IsHead() ? 0 : map[a];
  };
  uint64_t nops = r.varint();
  if (!r.ok || nops > bytes.size()) return Fail("bad change");
  std::vector<Op> ops(nops);
  std::unordered_set<uint64_t> made;  // ids this change creates, for its own references
  uint64_t counter = start;
  if (start == 0) return Fail("bad change");
  for (Op& op : ops) {
    op.kind = r.byte();
    if (op.kind == kPut || op.kind == kMakeText || op.kind == kDelKey) {
      op.key = std::string(r.bytes());
      if (op.kind == kPut) op.value = std::string(r.bytes());
      uint64_t np = r.varint();
      if (!r.ok || np > bytes.size()) return Fail("bad change");
      op.pred.resize(np);
      for (OpId& p : op.pred) readRef(p);
      if (op.kind == kPut && !json::Valid(op.value)) return Fail("bad change");
      if (op.kind == kMakeText) made.insert(OpId{counter, c.actor}.Key());
    } else if (op.kind == kInsert || op.kind == kDelElem) {
      readRef(op.obj);
      readRef(op.ref);
      if (!r.ok) return Fail("bad change");
      bool obj_ok = texts_.count(op.obj.Key()) || made.count(op.obj.Key());
      auto held = [&](OpId e) { return made.count(e.Key()) || texts_.at(op.obj.Key())->Has(e); };
      if (!obj_ok || (made.count(op.obj.Key()) == 0 && !op.ref.IsHead() && !held(op.ref)) ||
          (made.count(op.obj.Key()) && !op.ref.IsHead() && !made.count(op.ref.Key()))) {
        return Fail("bad change");
      }
      if (op.kind == kDelElem && op.ref.IsHead()) return Fail("bad change");
      if (op.kind == kInsert) {
        uint64_t n = r.varint();
        if (!r.ok || n == 0 || n > bytes.size()) return Fail("bad change");
        op.cps.resize(n);
        for (uint32_t& cp : op.cps) {
          uint64_t v = r.varint();
          if (!validCodePoint(static_cast<uint32_t>(v)) || v > 0x10FFFF) return Fail("bad change");
          cp = static_cast<uint32_t>(v);
        }
        for (uint64_t j = 0; j < n; ++j) made.insert(OpId{counter + j, c.actor}.Key());
      }
    } else {
      return Fail("bad change");
    }
    if (!r.ok) return Fail("bad change");
    counter += op.Width();
    if (counter > kMaxCounter) return Fail("bad change");
  }
  if (!r.done()) return Fail("bad change");
  counter = start;
  for (const Op& op : ops) {
    applyOp(op, OpId{counter, c.actor});
    counter += op.Width();
  }
  c.bytes = std::string(bytes);
  c.hash = std::move(hash);
  storeChange(std::move(c));
  return true;
}

void Document::applyPending() {
  bool progress = true;
  while (progress && !pending_.empty()) {
    progress = false;
    for (size_t i = 0; i < pending_.size();) {
      auto r = applyChange(pending_[i]);
      if (!r || *r) {
        pending_.erase(pending_.begin() + static_cast<ptrdiff_t>(i));
        progress = progress || (r && *r);
      } else {
        ++i;
      }
    }
  }
}

Document::Tx Document::begin(uint32_t actor) {
  Tx tx;
  tx.actor = actor;
  tx.start = max_op_ + 1;
  tx.deps.assign(heads_.begin(), heads_.end());
  tx.localActor(actor);
  return tx;
}

void Document::flush(Tx& tx) {
  if (tx.run) {
    std::string& o = tx.ops;
    o.push_back(static_cast<char>(kInsert));
    tx.putRef(o, tx.run_obj);
    tx.putRef(o, tx.run_ref);
    putVarint(o, tx.run_cps.size());
    for (uint32_t cp : tx.run_cps) putVarint(o, cp);
    tx.run = false;
    tx.run_cps.clear();
    tx.run_bytes = 0;
    ++tx.nops;
  }
  if (tx.nops == 0) return;
  std::string b;
  b.reserve(tx.Size());
  putVarint(b, tx.actors.size());
  for (uint32_t a : tx.actors) b.append(order_.actors[a]);
  Change c;
  c.actor = tx.actor;
  c.seq = max_seq_[tx.actor] + 1;
  putVarint(b, c.seq);
  putVarint(b, tx.start);
  putVarint(b, 0);
  putVarint(b, tx.deps.size());
  for (const std::string& d : tx.deps) b.append(d);
  putVarint(b, tx.nops);
  b.append(tx.ops);
  c.hash = base::Sha256Raw(b);
  c.bytes = std::move(b);
  c.deps = tx.deps;
  storeChange(std::move(c));
  tx = begin(tx.actor);
}

void Document::addOp(Tx& tx, Op op) {
  if (tx.run) {
    // Counters follow the order of the encoding: close the run before the next op.
    std::string& o = tx.ops;
    o.push_back(static_cast<char>(kInsert));
    tx.putRef(o, tx.run_obj);
    tx.putRef(o, tx.run_ref);
    putVarint(o, tx.run_cps.size());
    for (uint32_t cp : tx.run_cps) putVarint(o, cp);
    tx.run = false;
    tx.run_cps.clear();
    tx.run_bytes = 0;
    ++tx.nops;
  }
  auto encode = [&](std::string& o) {
    o.push_back(static_cast<char>(op.kind));
    if (op.kind == kDelElem) {
      tx.putRef(o, op.obj);
      tx.putRef(o, op.ref);
      return;
    }
    putBytes(o, op.key);
    if (op.kind == kPut) putBytes(o, op.value);
    putVarint(o, op.pred.size());
    for (OpId p : op.pred) tx.putRef(o, p);
  };
  std::string enc;
  encode(enc);
  if (tx.nops > 0 && tx.Size() + enc.size() > kMaxChangeBytes) {
    flush(tx);
    enc.clear();
    encode(enc);
  }
  tx.ops.append(enc);
  ++tx.nops;
  OpId id{tx.start + tx.width, tx.actor};
  applyOp(op, id);
  tx.width += 1;
}

void Document::addInsert(Tx& tx, OpId obj, OpId ref, uint32_t cp, OpId& last) {
  bool extend = tx.run && tx.run_obj == obj && tx.run_last == ref;
  if (tx.Size() + 8 > kMaxChangeBytes && (tx.nops > 0 || tx.run)) {
    flush(tx);
    extend = false;
  }
  if (!extend) {
    if (tx.run) {
      std::string& o = tx.ops;
      o.push_back(static_cast<char>(kInsert));
      tx.putRef(o, tx.run_obj);
      tx.putRef(o, tx.run_ref);
      putVarint(o, tx.run_cps.size());
      for (uint32_t c : tx.run_cps) putVarint(o, c);
      tx.run_cps.clear();
      tx.run_bytes = 0;
      ++tx.nops;
    }
    tx.run = true;
    tx.run_obj = obj;
    tx.run_ref = ref;
    tx.localActor(obj.actor);
    if (!ref.IsHead()) tx.localActor(ref.actor);
  }
  OpId id{tx.start + tx.width, tx.actor};
  texts_[obj.Key()]->Insert(ref, id, cp, order_);
  max_op_ = std::max(max_op_, id.counter);
  tx.width += 1;
  tx.run_cps.push_back(cp);
  tx.run_bytes += varintSize(cp);
  tx.run_last = id;
  last = id;
}

void Document::editText(Tx& tx, OpId obj, const std::vector<uint32_t>& target) {
  std::vector<OpId> ids;
  std::vector<uint32_t> cps;
  texts_[obj.Key()]->Visible(ids, cps);
  size_t pre = 0;
  while (pre < cps.size() && pre < target.size() && cps[pre] == target[pre]) ++pre;
  size_t suf = 0;
  while (suf < cps.size() - pre && suf < target.size() - pre &&
         cps[cps.size() - 1 - suf] == target[target.size() - 1 - suf]) {
    ++suf;
  }
  int n = static_cast<int>(cps.size() - pre - suf);
  int m = static_cast<int>(target.size() - pre - suf);
  if (n == 0 && m == 0) return;  // the text already reads as the target
  std::vector<uint8_t> script;
  if (!myers(cps.data() + pre, n, target.data() + pre, m, script)) {
    script.assign(static_cast<size_t>(n), 1);
    script.insert(script.end(), static_cast<size_t>(m), 2);
  }
  OpId last = pre > 0 ? ids[pre - 1] : kHead;
  size_t x = pre, y = pre;
  for (uint8_t s : script) {
    if (s == 0) {
      last = ids[x++];
      ++y;
    } else if (s == 1) {
      Op op;
      op.kind = kDelElem;
      op.obj = obj;
      op.ref = ids[x++];
      addOp(tx, std::move(op));
    } else {
      addInsert(tx, obj, last, target[y++], last);
    }
  }
}

Status Document::ImportJson(std::string_view json, const std::vector<std::string>& text_keys) {
  if (!json::Valid(json)) return Fail("json is not valid");
  json::Parser p(json, false);
  if (p.Peek() != json::Kind::Object) return Fail("json must be an object");
  std::map<std::string, std::string> members;
  ZAR_CHECK(p.BeginObject());
  std::string_view key;
  while (p.NextMember(key)) {
    std::string k(key);
    json::Raw raw;
    ZAR_CHECK(p.ReadRaw(raw));
    members[k] = raw.Text();
  }
  ZAR_CHECK(p.Check());

  std::string seed;
  for (const std::string& h : heads_) seed += h;
  seed.append(json);
  uint32_t actor = intern(base::Sha256Raw(seed).substr(0, 16));
  Tx tx = begin(actor);
  std::vector<std::string> gone;
  for (const auto& [k, entries] : root_) {
    if (!entries.empty() && !members.count(k)) gone.push_back(k);
  }
  for (const std::string& k : gone) {
    Op op;
    op.kind = kDelKey;
    op.key = k;
    op.pred = preds(k);
    addOp(tx, std::move(op));
  }
  for (const auto& [k, raw] : members) {
    bool is_text = std::find(text_keys.begin(), text_keys.end(), k) != text_keys.end() &&
                   !raw.empty() && raw.front() == '"';
    const Entry* cur = winner(k);
    if (is_text) {
      auto v = json::Parse(raw);
      if (!v) return Fail(v.error());
      std::vector<uint32_t> target = codePoints(v->AsString());
      OpId obj;
      if (cur && cur->text) {
        obj = cur->id;
      } else {
        Op op;
        op.kind = kMakeText;
        op.key = k;
        op.pred = preds(k);
        obj = OpId{tx.start + tx.width, actor};
        addOp(tx, std::move(op));
        obj = winner(k)->id;
      }
      editText(tx, obj, target);
      continue;
    }
    if (cur && !cur->text && cur->raw == raw && root_[k].size() == 1) continue;
    Op op;
    op.kind = kPut;
    op.key = k;
    op.value = raw;
    op.pred = preds(k);
    addOp(tx, std::move(op));
  }
  flush(tx);
  return {};
}

Status Document::Put(std::string_view key, std::string_view raw_json) {
  if (raw_json.empty()) return Fail("missing value");
  if (!json::Valid(raw_json)) return Fail("value is not valid json");
  // Writing the value a key already holds alone changes nothing, so it makes no change.
  auto held = root_.find(std::string(key));
  if (held != root_.end() && held->second.size() == 1 && !held->second[0].text && held->second[0].raw == raw_json) {
    return {};
  }
  Tx tx = begin(self_);
  Op op;
  op.kind = kPut;
  op.key = std::string(key);
  op.value = std::string(raw_json);
  op.pred = preds(op.key);
  addOp(tx, std::move(op));
  flush(tx);
  return {};
}

Status Document::SpliceText(std::string_view key, size_t index, size_t del, std::string_view insert) {
  const Entry* cur = winner(std::string(key));
  if (!cur || !cur->text) return Fail("not a text");
  OpId obj = cur->id;
  Text& t = *texts_[obj.Key()];
  Text::Cut cut = t.CutAt(index);
  std::vector<OpId> gone;
  if (!cut.ok || !t.Covering(index, del, gone)) return Fail("index out of range");
  std::vector<uint32_t> cps = codePoints(insert);
  if (gone.empty() && cps.empty()) return {};
  // The insertions take the lower counters and the deletions follow, as the reference
  // library numbers them: concurrent inserts are then ordered alike on every engine.
  Tx tx = begin(self_);
  OpId last = cut.before;
  for (uint32_t cp : cps) addInsert(tx, obj, last, cp, last);
  for (OpId e : gone) {
    Op op;
    op.kind = kDelElem;
    op.obj = obj;
    op.ref = e;
    addOp(tx, std::move(op));
  }
  flush(tx);
  return {};
}

Status Document::Merge(const Document& other) {
  for (const Change& c : other.changes_) {
    if (by_hash_.count(c.hash)) continue;
    auto r = applyChange(c.bytes);
    if (!r) return Fail(r.error());
    if (!*r) pending_.push_back(c.bytes);
  }
  applyPending();
  return {};
}

std::string Document::ExportJson() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, entries] : root_) {
    const Entry* w = winner(k);
    if (!w) continue;
    if (!first) out.push_back(',');
    first = false;
    json::AppendQuoted(out, k);
    out.push_back(':');
    if (w->text) {
      json::AppendQuoted(out, texts_.at(w->id.Key())->String());
    } else {
      out.append(w->raw);
    }
  }
  out.push_back('}');
  return out;
}

std::vector<std::string> Document::Heads() const {
  std::vector<std::string> out;
  for (const std::string& h : heads_) out.push_back(base::HexEncode(h));
  return out;
}

std::string Document::Save() const {
  std::vector<LoggedChange> log;
  log.reserve(changes_.size());
  for (const Change& c : changes_) log.push_back(LoggedChange{c.bytes, c.hash});
  std::string raw = EncodeLog(log);
  std::string out(kSavedMagic);
  putVarint(out, raw.size());
  uLongf cap = compressBound(static_cast<uLong>(raw.size()));
  size_t head = out.size();
  out.resize(head + cap);
  compress2(reinterpret_cast<Bytef*>(out.data() + head), &cap, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 1);
  out.resize(head + cap);
  return out;
}

Status Document::LoadSaved(std::string_view saved) {
  std::string_view magic = saved.substr(0, kSavedMagic.size());
  bool columns = magic == kSavedMagic;
  if (!columns && magic != kSavedMagicV1) return Fail(badDocument());
  Reader r(saved.substr(kSavedMagic.size()));
  uint64_t n = r.varint();
  // The stated size is checked against the input before anything is allocated for it:
  // deflate expands at most about 1,032 times, and no saved form is past 128 MiB.
  uint64_t packed = static_cast<uint64_t>(r.e - r.p);
  if (!r.ok || n > (uint64_t{128} << 20) || n / 1032 > packed + 1) return Fail(badDocument());
  std::string raw(n, '\0');
  uLongf got = static_cast<uLongf>(n);
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &got, reinterpret_cast<const Bytef*>(r.p),
                 static_cast<uLong>(r.e - r.p)) != Z_OK ||
      got != n) {
    return Fail(badDocument());
  }
  if (columns) {
    bool refused = false;
    bool read = DecodeLog(raw, [&](std::string_view bytes, std::string_view hash) {
      auto a = applyChange(bytes, std::string(hash));
      if (!a) {
        refused = true;
      } else if (!*a) {
        pending_.emplace_back(bytes);
      }
      return !refused;
    });
    applyPending();
    if (!read || refused || !pending_.empty()) return Fail(badDocument());
    return {};
  }
  Reader cr(raw);
  while (!cr.done()) {
    std::string_view hash = cr.take(32);
    std::string_view bytes = cr.bytes();
    if (!cr.ok || base::Sha256Raw(bytes) != hash) return Fail(badDocument());
    auto a = applyChange(bytes);
    if (!a) return Fail(badDocument());
    if (!*a) pending_.emplace_back(bytes);
  }
  applyPending();
  if (!pending_.empty()) return Fail(badDocument());
  return {};
}

std::vector<size_t> Document::closure(const std::vector<std::string>& heads) const {
  std::vector<size_t> stack;
  std::vector<size_t> out;
  std::vector<bool> seen(changes_.size(), false);
  for (const std::string& h : heads) {
    auto it = by_hash_.find(h);
    if (it != by_hash_.end()) stack.push_back(it->second);
  }
  while (!stack.empty()) {
    size_t i = stack.back();
    stack.pop_back();
    if (seen[i]) continue;
    seen[i] = true;
    out.push_back(i);
    for (const std::string& d : changes_[i].deps) stack.push_back(by_hash_.at(d));
  }
  return out;
}

std::vector<std::string> Document::missing() const {
  std::set<std::string> need;
  std::unordered_set<std::string> pend;
  for (const std::string& b : pending_) pend.insert(base::Sha256Raw(b));
  for (const std::string& b : pending_) {
    Reader r(b);
    uint64_t na = r.varint();
    r.take(16 * na);
    r.varint();
    r.varint();
    r.varint();
    uint64_t nd = r.varint();
    for (uint64_t i = 0; i < nd && r.ok; ++i) {
      std::string d(r.take(32));
      if (r.ok && !by_hash_.count(d) && !pend.count(d)) need.insert(d);
    }
  }
  return {need.begin(), need.end()};
}

std::optional<std::string> Document::GenerateSync(SyncState& state) const {
  std::vector<std::string> ours(heads_.begin(), heads_.end());
  std::vector<std::string> need = missing();
  std::vector<size_t> send;
  if (state.their_heads) {
    std::unordered_set<std::string> pend;
    for (const std::string& b : pending_) pend.insert(base::Sha256Raw(b));
    for (const std::string& h : *state.their_heads) {
      if (!by_hash_.count(h) && !pend.count(h)) need.push_back(h);
    }
    std::sort(need.begin(), need.end());
    need.erase(std::unique(need.begin(), need.end()), need.end());
    std::vector<bool> known(changes_.size(), false);
    for (size_t i : closure(*state.their_heads)) known[i] = true;
    std::vector<bool> want(changes_.size(), false);
    for (const std::string& h : state.their_need) {
      auto it = by_hash_.find(h);
      if (it != by_hash_.end()) want[it->second] = true;
    }
    for (size_t i = 0; i < changes_.size(); ++i) {
      if (want[i] || (!known[i] && !state.sent.count(changes_[i].hash))) send.push_back(i);
    }
  }
  std::string msg;
  msg.push_back('S');
  putVarint(msg, ours.size());
  for (const std::string& h : ours) msg.append(h);
  putVarint(msg, need.size());
  for (const std::string& h : need) msg.append(h);
  size_t fit = 0;
  size_t size = msg.size() + 10;
  for (size_t i : send) {
    size_t add = varintSize(changes_[i].bytes.size()) + changes_[i].bytes.size();
    if (size + add > kMaxSyncBytes) break;
    size += add;
    ++fit;
  }
  if (fit == 0 && state.last_sent_heads == ours && state.last_sent_need == need) return std::nullopt;
  putVarint(msg, fit);
  for (size_t j = 0; j < fit; ++j) {
    const Change& c = changes_[send[j]];
    putBytes(msg, c.bytes);
    state.sent.insert(c.hash);
  }
  state.their_need.clear();
  state.last_sent_heads = std::move(ours);
  state.last_sent_need = std::move(need);
  return msg;
}

Status Document::ReceiveSync(SyncState& state, std::string_view message) {
  Reader r(message);
  if (r.byte() != 'S') return Fail("bad sync message");
  std::vector<std::string> heads, need;
  uint64_t nh = r.varint();
  if (!r.ok || nh > message.size() / 32) return Fail("bad sync message");
  for (uint64_t i = 0; i < nh; ++i) heads.emplace_back(r.take(32));
  uint64_t nn = r.varint();
  if (!r.ok || nn > message.size() / 32) return Fail("bad sync message");
  for (uint64_t i = 0; i < nn; ++i) need.emplace_back(r.take(32));
  uint64_t nc = r.varint();
  if (!r.ok || nc > message.size()) return Fail("bad sync message");
  std::vector<std::string_view> changes;
  for (uint64_t i = 0; i < nc; ++i) changes.push_back(r.bytes());
  if (!r.ok || !r.done()) return Fail("bad sync message");
  for (std::string_view c : changes) {
    auto a = applyChange(c);
    if (!a) return Fail("bad sync message");
    if (!*a) pending_.emplace_back(c);
  }
  applyPending();
  state.their_heads = std::move(heads);
  state.their_need = std::move(need);
  // Their heads are now what counts: a message of ours that was lost shows up as a
  // change missing from them and goes again.
  state.sent.clear();
  return {};
}

}  // namespace zar::crdt::doc
