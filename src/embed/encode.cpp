#include "embed/encode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <limits>

#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace zar::embed {
namespace {

bool isCjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool isSpace(char32_t c) { return c == '\t' || c == '\n' || c == '\r' || base::IsSpace(c); }

}  // namespace

bool isPunct(char32_t c) {
  if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
      (c >= 0x7B && c <= 0x7E)) {
    return true;
  }
  return base::IsPunct(c);
}

std::string stripAccents(std::string_view text) { return base::StripMarks(text); }

std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool sep = true;
  while (!text.empty()) {
    auto r = base::DecodeRune(text);
    text.remove_prefix(r.width);
    char32_t c = r.cp;
    if (c == 0) continue;
    // Controls go before the White_Space test, so U+0085 joins its neighbours too.
    bool ctl = (c >= 0x01 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
    if (ctl && c != '\t' && c != '\n' && c != '\r') continue;
    bool ws = isSpace(c);
    if (ws) {
      if (!sep) out.push_back(' ');
      sep = true;
    } else if (isCjk(c)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      base::AppendRune(out, c);
      out.push_back(' ');
      sep = true;
    } else {
      base::AppendRune(out, c);
      sep = false;
    }
  }
  std::string lowered = base::ToLowerString(out);
  return std::string(base::TrimUnicodeSpace(stripAccents(lowered)));
}

std::vector<std::string> pretokenize(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  while (!text.empty()) {
    auto r = base::DecodeRune(text);
    std::string_view ch = text.substr(0, r.width);
    text.remove_prefix(r.width);
    if (isSpace(r.cp) || isPunct(r.cp)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      if (!isSpace(r.cp)) words.emplace_back(ch);
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

namespace {

// What one text's tokenizing reuses from word to word, so a word costs no allocation.
struct Scratch {
  std::vector<int> pieces;
  // hashes[i]: the lookup's hash of the piece's first i bytes, its "##" included.
  std::vector<uint64_t> hashes;
};

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The greedy longest-match split of one word, its ids appended to `out`: the longest
// known piece at each position, a continuation taking "##"; a word with a part no piece
// matches is one [UNK] (nothing without one). No piece can be longer than the longest
// token, so the search at each position starts there, and the candidates' hashes are
// the one pass over the bytes that each longer candidate continues.
void wordpieceInto(const Model& m, std::string_view word, Scratch& s, std::vector<int>& out) {
  if (word.empty()) {
    if (int id = m.Find(word); id >= 0) out.push_back(id);
    return;
  }
  const size_t longest = m.LongestToken();
  const uint64_t hashHashes = TokenHashStep(TokenHashStep(kTokenHashStart, '#'), '#');
  s.pieces.clear();
  size_t start = 0;
  while (start < word.size()) {
    const std::string_view prefix = start > 0 ? "##" : "";
    if (longest <= prefix.size()) break;
    size_t end = std::min(word.size(), start + (longest - prefix.size()));
    // The split only ends a piece where a character starts.
    while (end > start && end < word.size() && continuationByte(word[end])) --end;
    if (s.hashes.size() < end - start + 1) s.hashes.resize(end - start + 1);
    uint64_t h = start > 0 ? hashHashes : kTokenHashStart;
    s.hashes[0] = h;
    for (size_t i = start; i < end; ++i) s.hashes[i - start + 1] = h = TokenHashStep(h, static_cast<unsigned char>(word[i]));
    int found = -1;
    while (end > start) {
      if (int id = m.FindHashed(s.hashes[end - start], prefix, word.substr(start, end - start)); id >= 0) {
        found = id;
        break;
      }
      do { --end; } while (end > start && continuationByte(word[end]));
    }
    if (found < 0) break;
    s.pieces.push_back(found);
    start = end;
  }
  if (start < word.size()) {
    if (m.unk >= 0) out.push_back(m.unk);
    return;
  }
  out.insert(out.end(), s.pieces.begin(), s.pieces.end());
}

bool asciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The words of a text that holds only ASCII and no space, as normalize and pretokenize
// would make them, split in one pass: controls go, letters are lowered, and every
// punctuation mark is a word of its own.
template <typename Word>
void asciiWords(std::string_view seg, std::string& buf, const Word& word) {
  buf.clear();
  for (size_t i = 0; i < seg.size(); ++i) {
    const char ch = seg[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) continue;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      buf.push_back(ch);
    } else if (c >= 'A' && c <= 'Z') {
      buf.push_back(static_cast<char>(c + 32));
    } else {
      if (!buf.empty() && !word(std::string_view(buf))) return;
      buf.clear();
      if (!word(seg.substr(i, 1))) return;
    }
  }
  if (!buf.empty()) (void)word(std::string_view(buf));
}

// Calls word(w) for the words of the text in order until it answers false. Normalising
// never joins or splits across an ASCII space (no mapping makes or takes one, and none
// looks past one), so the text is taken a run between such spaces at a time: a run of
// ASCII alone in one pass, any other through normalize and pretokenize.
template <typename Word>
void forEachWord(std::string_view text, const Word& word) {
  std::string buf;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && asciiSpace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    bool ascii = true;
    while (j < text.size() && !asciiSpace(static_cast<unsigned char>(text[j]))) {
      ascii &= static_cast<unsigned char>(text[j]) < 0x80;
      ++j;
    }
    if (j == i) break;
    const std::string_view seg = text.substr(i, j - i);
    bool more = true;
    if (ascii) {
      asciiWords(seg, buf, [&](std::string_view w) { return more = word(w); });
    } else {
      for (const std::string& w : pretokenize(normalize(seg))) {
        if (!(more = word(std::string_view(w)))) break;
      }
    }
    if (!more) return;
    i = j;
  }
}

void tokenizeInto(const Model& m, std::string_view text, std::vector<int>& ids) {
  Scratch s;
  forEachWord(text, [&](std::string_view w) {
    wordpieceInto(m, w, s, ids);
    if (ids.size() >= kMaxTokens) {
      ids.resize(kMaxTokens);
      return false;
    }
    return true;
  });
}

}  // namespace

std::vector<int> wordpiece(const Model& m, std::string_view word) {
  Scratch s;
  std::vector<int> out;
  wordpieceInto(m, word, s, out);
  return out;
}

std::vector<int> Tokenize(const Model* m, std::string_view text) {
  std::vector<int> ids;
  if (m == nullptr || m->Tokens.empty()) return ids;
  tokenizeInto(*m, text, ids);
  return ids;
}

namespace {

// The sum of the rows, each element scaled and added in the rows' order, into out.
// Element by element the same single-precision products and sums in the same order
// whatever the width; no multiply-add is fused, which would round once where the plain
// sum rounds twice.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
// GCC 12 takes the intrinsics' own undefined pass-through operands for uninitialised reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

void sumRowsPlain(const std::vector<const int8_t*>& rows, size_t from, size_t dim, float scale, float* out) {
  for (const int8_t* row : rows) {
    for (size_t k = from; k < dim; ++k) out[k] += static_cast<float>(row[k]) * scale;
  }
}

// Four registers of sixteen elements at a time, held across all the rows, so each
// element is loaded and stored once per text rather than once per token.
__attribute__((target("avx512f"))) void sumRows512(const std::vector<const int8_t*>& rows, size_t dim, float scale,
                                                   float* out) {
  const __m512 s = _mm512_set1_ps(scale);
  size_t k = 0;
  for (; k + 64 <= dim; k += 64) {
    __m512 a0 = _mm512_loadu_ps(out + k), a1 = _mm512_loadu_ps(out + k + 16), a2 = _mm512_loadu_ps(out + k + 32),
           a3 = _mm512_loadu_ps(out + k + 48);
    for (const int8_t* row : rows) {
      const int8_t* r = row + k;
      auto part = [&](int at) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + at));
        return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(b)), s);
      };
      a0 = _mm512_add_ps(a0, part(0));
      a1 = _mm512_add_ps(a1, part(16));
      a2 = _mm512_add_ps(a2, part(32));
      a3 = _mm512_add_ps(a3, part(48));
    }
    _mm512_storeu_ps(out + k, a0);
    _mm512_storeu_ps(out + k + 16, a1);
    _mm512_storeu_ps(out + k + 32, a2);
    _mm512_storeu_ps(out + k + 48, a3);
  }
  for (; k + 16 <= dim; k += 16) {
    __m512 a = _mm512_loadu_ps(out + k);
    for (const int8_t* row : rows) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
      a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(b)), s));
    }
    _mm512_storeu_ps(out + k, a);
  }
  sumRowsPlain(rows, k, dim, scale, out);
}

__attribute__((target("avx2"))) void sumRows256(const std::vector<const int8_t*>& rows, size_t dim, float scale,
                                                float* out) {
  const __m256 s = _mm256_set1_ps(scale);
  size_t k = 0;
  for (; k + 32 <= dim; k += 32) {
    __m256 a0 = _mm256_loadu_ps(out + k), a1 = _mm256_loadu_ps(out + k + 8), a2 = _mm256_loadu_ps(out + k + 16),
           a3 = _mm256_loadu_ps(out + k + 24);
    for (const int8_t* row : rows) {
      const int8_t* r = row + k;
      auto part = [&](int at) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + at));
        return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b)), s);
      };
      a0 = _mm256_add_ps(a0, part(0));
      a1 = _mm256_add_ps(a1, part(8));
      a2 = _mm256_add_ps(a2, part(16));
      a3 = _mm256_add_ps(a3, part(24));
    }
    _mm256_storeu_ps(out + k, a0);
    _mm256_storeu_ps(out + k + 8, a1);
    _mm256_storeu_ps(out + k + 16, a2);
    _mm256_storeu_ps(out + k + 24, a3);
  }
  sumRowsPlain(rows, k, dim, scale, out);
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

}  // namespace

int SumWidth() {
  static const int width = __builtin_cpu_supports("avx512f") ? 512 : __builtin_cpu_supports("avx2") ? 256 : 0;
  return width;
}

void sumRows(const std::vector<const int8_t*>& rows, size_t dim, float scale, float* out, int width) {
  if (width >= 512) return sumRows512(rows, dim, scale, out);
  if (width >= 256) return sumRows256(rows, dim, scale, out);
  sumRowsPlain(rows, 0, dim, scale, out);
}

std::vector<float> Encode(const Model* m, std::string_view text) {
  if (m == nullptr) return {};
  std::vector<float> v(static_cast<size_t>(m->Dim), 0.0f);
  if (m->Dim == 0) return v;
  const size_t dim = static_cast<size_t>(m->Dim);
  const int8_t* quant = reinterpret_cast<const int8_t*>(m->quant.data());
  std::vector<const int8_t*> rows;
  for (int id : Tokenize(m, text)) {
    if (id == m->unk || id < 0 || static_cast<size_t>(id) >= m->Tokens.size()) continue;
    rows.push_back(quant + static_cast<size_t>(id) * dim);
  }
  if (rows.empty()) return v;
  sumRows(rows, dim, m->Scale, v.data(), SumWidth());
  float inv = 1.0f / static_cast<float>(rows.size());
  for (auto& x : v) x *= inv;
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  if (s != 0) {
    double f = 1.0 / std::sqrt(s);
    for (auto& x : v) x = static_cast<float>(x * f);
  }
  return v;
}

double Cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return dot / std::sqrt(na * nb);
}

std::optional<std::vector<float>> Mean(const std::vector<std::vector<float>>& vectors) {
  if (vectors.empty() || vectors[0].empty()) return std::nullopt;
  const size_t n = vectors[0].size();
  std::vector<float> sum(n, 0.0f);
  int count = 0;
  for (const auto& v : vectors) {
    if (v.size() != n) continue;
    for (size_t k = 0; k < n; ++k) sum[k] += v[k];
    ++count;
  }
  float inv = 1.0f / static_cast<float>(count);
  for (auto& x : sum) x *= inv;
  return sum;
}

Result<std::vector<float>> ParseVector(std::string_view bytes) {
  if (bytes.empty()) return Fail("embed: empty vector");
  if (bytes[0] == '[') {
    if (auto v = json::Parse(bytes); v && v->IsArray()) {
      std::vector<float> out;
      bool ok = true;
      for (const auto& e : v->Elements()) {
        if (!e.IsNumber()) { ok = false; break; }
        out.push_back(static_cast<float>(e.AsDouble()));
      }
      if (ok) return out;
    }
  }
  if (bytes.size() % 4 != 0) return Fail("embed: truncated vector");
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());  // little-endian host
  return out;
}

namespace {

// The fewest significant digits (at most 8) that read back as the same single, as %g
// writes them: exponent form below 1e-4 or from 1e8, trailing zeros dropped.
void appendComponent(std::string& out, float x) {
  char buf[32];
  if (!std::isfinite(x) || (x != 0 && std::fabs(x) < std::numeric_limits<float>::min())) {
    // Infinities, NaNs and subnormals are rare enough for the C library's own tries.
    for (int p = 1; p <= 8; ++p) {
      std::snprintf(buf, sizeof buf, "%.*g", p, static_cast<double>(x));
      if (std::strtof(buf, nullptr) == x) break;
    }
    out += buf;
    return;
  }
  // No decimal of fewer digits than the shortest one that reads back as x does, so the
  // tries start there: most often the first is the answer.
  char* end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific).ptr;
  int shortest = 0;
  for (const char* c = buf; c < end && *c != 'e'; ++c) shortest += *c >= '0' && *c <= '9';
  for (int p = std::min(shortest, 8);; ++p) {
    // to_chars with a precision writes what printf's %.*g writes.
    end = std::to_chars(buf, buf + sizeof buf, static_cast<double>(x), std::chars_format::general, p).ptr;
    float back = 0;
    if (p == 8 || (std::from_chars(buf, end, back).ec == std::errc() && back == x)) break;
  }
  out.append(buf, end);
}

}  // namespace

std::string VectorJSON(const std::vector<float>& v) {
  std::string out;
  out.reserve(v.size() * 12 + 2);
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    appendComponent(out, v[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace zar::embed
