#include "embed/model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/json.h"
#include "base/strings.h"

namespace zar::embed {
namespace {

constexpr std::string_view kMagic = "ZYRVEC01";
constexpr size_t kHeader = 24;

uint32_t le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

size_t tokenHash(std::string_view token) {
  uint64_t h = kTokenHashStart;
  for (unsigned char c : token) h = TokenHashStep(h, c);
  return static_cast<size_t>(h);
}

bool indexFits(size_t size, size_t vocab) {
  return size >= 16 && (size & (size - 1)) == 0 && size >= vocab * 2;
}

Result<std::shared_ptr<Model>> parse(std::string_view b, std::string_view name,
                                     std::shared_ptr<const std::string> storage, bool index) {
  if (b.size() < kHeader) return Fail("embed: short model");
  if (b.substr(0, 8) != kMagic) return Fail("embed: unknown model format");
  uint32_t dim = le32(b, 8), vocab = le32(b, 12);
  float scale;
  uint32_t sbits = le32(b, 16);
  std::memcpy(&scale, &sbits, 4);
  // A NaN scale is refused with the rest: it is not greater than zero.
  if (dim < 1 || dim > 4096 || vocab < 1 || vocab > 1000000 || !(scale > 0)) {
    return Fail(Errorf("embed: invalid header dim=%d vocab=%d", dim, vocab));
  }
  auto m = std::make_shared<Model>();
  m->Name = std::string(name);
  m->Dim = static_cast<int>(dim);
  m->Scale = scale;
  m->Tokens.reserve(vocab);
  size_t at = kHeader;
  for (uint32_t id = 0; id < vocab; ++id) {
    if (b.size() - at < 2) return Fail("embed: truncated vocab");
    size_t len = static_cast<unsigned char>(b[at]) | (static_cast<size_t>(static_cast<unsigned char>(b[at + 1])) << 8);
    at += 2;
    if (b.size() - at < len) return Fail("embed: truncated token");
    m->Tokens.push_back(b.substr(at, len));
    at += len;
  }
  size_t weights = static_cast<size_t>(dim) * vocab;
  if (b.size() - at < weights) return Fail("embed: truncated weights");
  m->quant = b.substr(at, weights);
  m->storage = std::move(storage);
  if (index) {
    m->IndexTokens();
    m->unk = m->Find("[UNK]");
  }
  return m;
}

}  // namespace

void Model::measureTokens() {
  longest_ = 0;
  for (std::string_view t : Tokens) longest_ = std::max(longest_, t.size());
}

void Model::IndexTokens() {
  measureTokens();
  size_t n = 16;
  while (n < Tokens.size() * 2) n *= 2;
  slots_.assign(n, -1);
  index_ = nullptr;
  index_size_ = 0;
  const size_t mask = n - 1;
  for (size_t id = 0; id < Tokens.size(); ++id) {
    size_t at = tokenHash(Tokens[id]) & mask;
    // A text seen before keeps its slot and takes the new id, so the last one wins.
    while (slots_[at] >= 0 && Tokens[static_cast<size_t>(slots_[at])] != Tokens[id]) at = (at + 1) & mask;
    slots_[at] = static_cast<int32_t>(id);
  }
}

std::span<const int32_t> Model::Index() const {
  if (index_) return {index_, index_size_};
  return slots_;
}

int Model::Find(std::string_view token) const { return FindHashed(tokenHash(token), {}, token); }

int Model::FindContinuation(std::string_view piece) const {
  uint64_t h = TokenHashStep(TokenHashStep(kTokenHashStart, '#'), '#');
  for (unsigned char c : piece) h = TokenHashStep(h, c);
  return FindHashed(h, "##", piece);
}

int Model::FindHashed(uint64_t hash, std::string_view prefix, std::string_view rest) const {
  const std::span<const int32_t> slots = Index();
  if (slots.empty()) return -1;
  const size_t mask = slots.size() - 1;
  const size_t size = prefix.size() + rest.size();
  for (size_t at = static_cast<size_t>(hash) & mask;; at = (at + 1) & mask) {
    const int32_t id = slots[at];
    // An index made beforehand is the image's own; an id outside the vocabulary can
    // only be a damaged one, and finds nothing.
    if (id < 0 || static_cast<size_t>(id) >= Tokens.size()) return -1;
    const std::string_view t = Tokens[static_cast<size_t>(id)];
    if (t.size() == size && t.starts_with(prefix) && t.substr(prefix.size()) == rest) return id;
  }
}

Result<ModelPtr> Load(std::string bytes, std::string_view name) {
  auto storage = std::make_shared<const std::string>(std::move(bytes));
  return ModelPtr(ZAR_TRY(parse(*storage, name, storage, true)));
}

Result<ModelPtr> LoadStatic(std::string_view bytes, std::string_view name) {
  return ModelPtr(ZAR_TRY(parse(bytes, name, nullptr, true)));
}

Result<ModelPtr> LoadStatic(std::string_view bytes, std::string_view name, std::span<const int32_t> index) {
  std::shared_ptr<Model> m = ZAR_TRY(parse(bytes, name, nullptr, false));
  if (!indexFits(index.size(), m->Tokens.size())) return Fail("embed: token index does not fit the model");
  m->index_ = index.data();
  m->index_size_ = index.size();
  m->measureTokens();
  m->unk = m->Find("[UNK]");
  return ModelPtr(std::move(m));
}

Result<void> WriteZyrvec(const ByteSink& out, const std::vector<std::string>& tokens,
                         const std::vector<float>& matrix, int dim) {
  if (dim <= 0 || tokens.empty() ||
      matrix.size() != tokens.size() * static_cast<size_t>(dim)) {
    return Fail("embed: bad matrix");
  }
  double m = 0;
  for (float v : matrix) {
    double a = std::fabs(static_cast<double>(v));
    if (a > m) m = a;  // NaN compares false and never wins
  }
  double s = m == 0 ? 1.0 : m / 127.0;
  std::string head(kMagic);
  put32(head, static_cast<uint32_t>(dim));
  put32(head, static_cast<uint32_t>(tokens.size()));
  float sf = static_cast<float>(s);
  uint32_t sbits;
  std::memcpy(&sbits, &sf, 4);
  put32(head, sbits);
  put32(head, 0);
  if (auto r = out(head); !r) return r;
  for (const auto& t : tokens) {
    if (t.size() > 65535) return Fail("embed: token too long");
    std::string rec;
    rec.push_back(static_cast<char>(t.size() & 0xff));
    rec.push_back(static_cast<char>(t.size() >> 8));
    rec += t;
    if (auto r = out(rec); !r) return r;
  }
  std::string w(matrix.size(), '\0');
  for (size_t i = 0; i < matrix.size(); ++i) {
    double q = std::round(static_cast<double>(matrix[i]) / s);  // halves away from zero
    if (std::isnan(q)) q = 0;
    if (q > 127) q = 127;
    if (q < -127) q = -127;
    w[i] = static_cast<char>(static_cast<int8_t>(q));
  }
  return out(w);
}

std::vector<std::string> splitVocab(std::string_view vocab) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = vocab.find('\n', start);
    std::string_view piece = vocab.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (nl == std::string_view::npos) {
      // The piece after the last line feed (or of an empty text) is kept only when it holds something.
      if (!(vocab.substr(start).empty())) out.emplace_back(piece);
      break;
    }
    out.emplace_back(piece);
    start = nl + 1;
  }
  return out;
}

}  // namespace zar::embed

namespace zar::embed {
namespace {

struct Meta {
  std::string dtype;
  std::vector<int64_t> shape;
  uint64_t begin = 0;
};

Result<Meta> decodeMeta(const std::string& name, const json::Value& v) {
  if (!v.IsObject()) return Fail(Errorf("embed: tensor %s: not an object", name));
  Meta m;
  if (const auto* d = v.Get("dtype")) m.dtype = d->AsString();
  if (const auto* s = v.Get("shape")) {
    for (const auto& e : s->Elements()) {
      auto n = e.AsInt64();
      if (!n) return Fail(Errorf("embed: tensor %s: bad shape", name));
      m.shape.push_back(*n);
    }
  }
  if (const auto* o = v.Get("data_offsets"); o && o->Size() >= 1) {
    auto b = (*o)[0].AsUint64();
    if (!b) return Fail(Errorf("embed: tensor %s: bad data_offsets", name));
    m.begin = *b;
  }
  return m;
}

}  // namespace

Result<std::string> PackSafetensors(std::string_view st, std::string_view vocab) {
  if (st.size() < 8) return Fail("embed: short safetensors");
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(st[i]);
  if (n > st.size() - 8) return Fail("embed: truncated safetensors header");
  auto header = json::Parse(st.substr(8, n));
  if (!header) return Fail(Wrap(header.error(), "embed: safetensors header"));
  if (!header->IsObject()) return Fail(Wrap(Error("not an object"), "embed: safetensors header"));
  const uint64_t base = 8 + n;
  std::optional<Meta> found;
  for (const auto& [name, value] : header->Members()) {
    if (name == "__metadata__") continue;
    auto m = decodeMeta(name, value);
    if (!m) return Fail(m.error());
    if (!found && m->shape.size() == 2 && base::EqualFoldAscii(m->dtype, "F32")) found = *m;
  }
  if (!found) return Fail("embed: no F32 embedding matrix");
  int64_t rows = found->shape[0], cols = found->shape[1];
  // A negative or oversized shape is refused before anything is read.
  if (rows < 0 || cols < 0) return Fail("embed: negative tensor dimension");
  uint64_t count, bytes;
  if (__builtin_mul_overflow(static_cast<uint64_t>(rows), static_cast<uint64_t>(cols), &count) ||
      __builtin_mul_overflow(count, uint64_t{4}, &bytes)) {
    return Fail("embed: tensor too large");
  }
  uint64_t avail = st.size() - base;
  if (found->begin > avail || bytes > avail - found->begin) return Fail("embed: truncated tensor");
  auto tokens = splitVocab(vocab);
  if (static_cast<int64_t>(tokens.size()) != rows) {
    return Fail(Errorf("embed: vocab has %d tokens, tensor has %d rows", tokens.size(), rows));
  }
  std::vector<float> matrix(count);
  if (count) std::memcpy(matrix.data(), st.data() + base + found->begin, bytes);  // little-endian host
  std::string out;
  auto r = WriteZyrvec([&out](std::string_view b) -> Result<void> { out.append(b); return {}; },
                       tokens, matrix, static_cast<int>(cols > INT32_MAX ? -1 : cols));
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace zar::embed
