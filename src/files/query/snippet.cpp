// The FTS5 snippet rules. The body table's tokenizer (unicode61) cuts ASCII text into
// runs of letters and digits and folds them to lower case, so for ASCII text positions,
// the column size and the phrase instances of single-word phrases follow from one pass
// by hand; other text is cut by the tokenizer itself, once. The excerpt is then chosen the way FTS5 chooses it: every instance proposes a
// window of `tokens` tokens centred on the instances it covers (1000 for the first hit
// of each phrase, 1 for each further hit), and the start of the sentence holding the
// instance proposes one more window with a bonus of 100 (120 at the start of the body);
// the first best window wins. A sentence starts at token 0 and at every token preceded
// by white space after a "." or ":".
#include "files/query/snippet.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/fts5tokens.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

bool tokenChar(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Token {
  uint32_t start;
  uint32_t end;
};

struct Instance {
  int64_t pos;
  size_t phrase;
};

}  // namespace

namespace {

// What the choice of a window needs of a body's tokens, as FTS5 sees them: the count,
// the phrase instances, the sentence starts, and the offsets of the tokens within a
// window's length of an instance (no other token can begin or end a chosen window; a
// 1 MiB body has some 150,000 tokens, and keeping all of them cost more than the pass).
struct Tokenized {
  int64_t count = 0;
  int64_t window;
  std::vector<Instance> inst;
  std::vector<int64_t> first;                     // sentence starts, ascending
  std::vector<std::pair<int64_t, Token>> kept;    // by position, ascending
  std::vector<Token> recent;                      // at least the last `window` tokens, by position & mask
  size_t mask;
  int64_t keep_until = -1;
  std::vector<bool> found;

  Tokenized(size_t phrases, int tokens) : window(std::max(tokens, 1)), found(phrases, false) {
    size_t ring = 1;
    while (ring <= static_cast<size_t>(window)) ring <<= 1;
    recent.resize(ring);
    mask = ring - 1;
  }

  // One token of body at [start, end) that is the term'th term, or no term (-1).
  void add(std::string_view body, size_t start, size_t end, int term) {
    const int64_t pos = count++;
    if (pos == 0) {
      first.push_back(0);
    } else if (start > 0 && blank(body[start - 1])) {
      size_t k = start - 1;
      while (k > 0 && blank(body[k - 1])) --k;
      if (k > 0 && (body[k - 1] == '.' || body[k - 1] == ':')) first.push_back(pos);
    }
    const Token t{static_cast<uint32_t>(start), static_cast<uint32_t>(end)};
    if (term >= 0) {
      inst.push_back({pos, static_cast<size_t>(term)});
      found[static_cast<size_t>(term)] = true;
      // The tokens before this one that are not kept yet.
      int64_t from = std::max<int64_t>({0, pos - window, kept.empty() ? 0 : kept.back().first + 1});
      for (int64_t p = from; p < pos; ++p) kept.emplace_back(p, recent[static_cast<size_t>(p) & mask]);
      keep_until = pos + window;
    }
    if (pos <= keep_until) kept.emplace_back(pos, t);
    recent[static_cast<size_t>(pos) & mask] = t;
  }

  const Token& at(int64_t pos) const {
    auto it = std::lower_bound(kept.begin(), kept.end(), pos,
                               [](const std::pair<int64_t, Token>& a, int64_t p) { return a.first < p; });
    // Every position a window can start or end at is kept (see add).
    return it == kept.end() ? kept.back().second : it->second;
  }
};

BodySnippet chooseSnippet(std::string_view body, const Tokenized& tz, int tokens, std::string_view ellipsis) {
  const auto& inst = tz.inst;
  const auto& first = tz.first;
  BodySnippet out;
  if (std::find(tz.found.begin(), tz.found.end(), false) != tz.found.end()) return out;
  out.Matched = true;

  const int64_t n_doc = tz.count;
  const int64_t n_tok = tokens;
  std::vector<char> seen(tz.found.size());
  // The score of the window of n_tok tokens from pos, and where FTS5 would start it so
  // that the instances it covers sit in the middle.
  auto score = [&](int64_t pos, int64_t* adj) {
    std::fill(seen.begin(), seen.end(), 0);
    int64_t total = 0, first_off = -1, last = 0;
    auto it = std::lower_bound(inst.begin(), inst.end(), pos, [](const Instance& a, int64_t p) { return a.pos < p; });
    for (; it != inst.end() && it->pos < pos + n_tok; ++it) {
      total += seen[it->phrase] ? 1 : 1000;
      seen[it->phrase] = 1;
      if (first_off < 0) first_off = it->pos;
      last = it->pos + 1;
    }
    if (adj) {
      int64_t a = first_off - (n_tok - (last - first_off)) / 2;
      if (a + n_tok > n_doc) a = n_doc - n_tok;
      if (a < 0) a = 0;
      *adj = a;
    }
    return total;
  };
  int64_t best = 0, best_start = 0;
  for (const Instance& in : inst) {
    int64_t adj = 0;
    int64_t s = score(in.pos, &adj);
    if (s > best) {
      best = s;
      best_start = adj;
    }
    if (!first.empty() && n_doc > n_tok) {
      auto up = std::upper_bound(first.begin(), first.end(), in.pos);
      int64_t sentence = *(up - 1);
      if (sentence < in.pos) {
        int64_t bonus = score(sentence, nullptr) + (sentence == 0 ? 120 : 100);
        if (bonus > best) {
          best = bonus;
          best_start = sentence;
        }
      }
    }
  }
  const int64_t range_end = best_start + n_tok - 1;
  const size_t from = best_start > 0 ? tz.at(best_start).start : 0;
  if (best_start > 0) out.Text += ellipsis;
  if (range_end >= n_doc - 1) {
    out.Text += body.substr(from);
  } else {
    out.Text += body.substr(from, tz.at(range_end).end - from);
    out.Text += ellipsis;
  }
  return out;
}

// Whether every byte of s is ASCII, eight bytes at a time.
bool allAscii(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 32 <= s.size(); i += 32) {
    uint64_t w[4];
    std::memcpy(w, s.data() + i, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3]) & kHigh) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// Bit i set when block[i] is an ASCII letter or digit, for the 64 ASCII bytes of block.
uint64_t tokenMask64(const unsigned char* block) {
#if defined(__SSE2__)
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    // Setting bit 5 folds letters to lower case and leaves digits as they are; every
    // byte is below 0x80, so the signed comparisons order them correctly.
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_or_si128(letter, digit)))) << (16 * k);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(tokenChar(block[i])) << i;
  return mask;
#endif
}

}  // namespace

std::optional<BodySnippet> AsciiSnippet(std::string_view body, std::span<const std::string> terms, int tokens,
                                        std::string_view ellipsis) {
  if (!allAscii(body)) return std::nullopt;
  Tokenized tz(terms.size(), tokens);
  auto token = [&](size_t start, size_t end) {
    std::string_view word = body.substr(start, end - start);
    int term = -1;
    for (size_t t = 0; t < terms.size(); ++t) {
      if (terms[t].size() == word.size() &&
          std::equal(word.begin(), word.end(), terms[t].begin(), [](char a, char b) { return lowerAscii(a) == b; })) {
        term = static_cast<int>(t);
        break;
      }
    }
    tz.add(body, start, end, term);
  };
  // Token bounds come from 64-byte masks of letter and digit bytes: a byte-by-byte loop
  // mispredicted a branch at every edge of every word, the dearest part of the pass.
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  const size_t size = body.size();
  bool inside = false;  // the byte before the block belongs to a token
  size_t start = 0;
  unsigned char tail[64];
  for (size_t base = 0; base < size; base += 64) {
    const unsigned char* block = bytes + base;
    if (size - base < 64) {
      // Zero bytes end tokens, so a padded copy cuts the rest as the body does.
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, block, size - base);
      block = tail;
    }
    const uint64_t mask = tokenMask64(block);
    const uint64_t before = (mask << 1) | (inside ? 1 : 0);
    for (uint64_t edges = mask ^ before; edges != 0; edges &= edges - 1) {
      const int bit = std::countr_zero(edges);
      if ((mask >> bit) & 1) {
        start = base + static_cast<size_t>(bit);
      } else {
        token(start, base + static_cast<size_t>(bit));
      }
    }
    inside = (mask >> 63) & 1;
  }
  if (inside) token(start, size);
  return chooseSnippet(body, tz, tokens, ellipsis);
}

std::optional<std::vector<std::string>> FoldedQueryTerms(const base::sqlite::FtsTokenizer& tok, std::string_view text) {
  std::string body = ftsMatchQuery(text);
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') return std::nullopt;
    size_t end = body.find('"', i + 1);
    if (end == std::string::npos) return std::nullopt;
    std::string_view word = std::string_view(body).substr(i + 1, end - i - 1);
    std::vector<std::string> folded;
    bool colocated = false;
    if (!tok.Tokenize(word, true, [&](std::string_view f, int, int, bool co) {
          colocated = colocated || co;
          folded.emplace_back(f);
          return true;
        })) {
      return std::nullopt;
    }
    // A word the table cuts into several tokens is a phrase of them: FTS5's own snippet.
    if (colocated || folded.size() != 1 || !seen.insert(folded[0]).second) return std::nullopt;
    out.push_back(std::move(folded[0]));
    i = end + 1;
    if (i < body.size() && body[i] == ' ') ++i;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<BodySnippet> TokenizedSnippet(const base::sqlite::FtsTokenizer& tok, std::string_view body,
                                            std::span<const std::string> terms, int tokens,
                                            std::string_view ellipsis) {
  Tokenized tz(terms.size(), tokens);
  // Every ASCII byte but a letter or digit ends a unicode61 token, and no UTF-8 sequence
  // runs across an ASCII byte, so the tokenizer cuts a body as it cuts its pieces between
  // such bytes. Pieces of plain ASCII letters and digits are one token each and taken
  // by hand; only the spans holding other bytes go through the tokenizer, which kept
  // mostly-ASCII bodies from costing a tokenizer call per word.
  auto asciiTerm = [&](std::string_view word) {
    for (size_t t = 0; t < terms.size(); ++t) {
      if (terms[t].size() == word.size() &&
          std::equal(word.begin(), word.end(), terms[t].begin(), [](char a, char b) { return lowerAscii(a) == b; }))
        return static_cast<int>(t);
    }
    return -1;
  };
  // Byte classes: 0 ends a token, 1 is an ASCII letter or digit, 2 lies outside ASCII.
  static const auto kClass = [] {
    std::array<uint8_t, 256> c{};
    for (int b = 0; b < 256; ++b) c[b] = b >= 0x80 ? 2 : tokenChar(static_cast<unsigned char>(b)) ? 1 : 0;
    return c;
  }();
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  const size_t size = body.size();
  auto separator = [&](size_t i) { return kClass[bytes[i]] == 0; };
  // The end of the piece starting at i, and whether it holds a byte outside ASCII.
  auto piece = [&](size_t i, bool* wide) {
    uint8_t seen = 0;
    for (uint8_t c; i < size && (c = kClass[bytes[i]]) != 0; ++i) seen |= c;
    *wide = seen & 2;
    return i;
  };
  bool colocated = false;
  size_t span_start = 0;
  auto onToken = [&](std::string_view folded, int start, int end, bool co) {
    if (co || start < 0 || end < start || span_start + static_cast<size_t>(end) > body.size()) {
      colocated = true;
      return false;
    }
    int term = -1;
    for (size_t t = 0; t < terms.size(); ++t) {
      if (terms[t] == folded) {
        term = static_cast<int>(t);
        break;
      }
    }
    tz.add(body, span_start + static_cast<size_t>(start), span_start + static_cast<size_t>(end), term);
    return true;
  };
  const std::function<bool(std::string_view, int, int, bool)> fn = onToken;
  for (size_t i = 0; i < body.size();) {
    if (separator(i)) {
      ++i;
      continue;
    }
    bool wide = false;
    size_t end = piece(i, &wide);
    if (!wide) {
      tz.add(body, i, end, asciiTerm(body.substr(i, end - i)));
      i = end;
      continue;
    }
    // Neighbouring pieces outside ASCII go to the tokenizer together.
    for (size_t next = end;;) {
      while (next < body.size() && separator(next)) ++next;
      if (next >= body.size()) break;
      bool next_wide = false;
      size_t next_end = piece(next, &next_wide);
      if (!next_wide) break;
      end = next = next_end;
    }
    span_start = i;
    auto st = tok.Tokenize(body.substr(i, end - i), false, fn);
    if (!st || colocated) return std::nullopt;
    i = end;
  }
  return chooseSnippet(body, tz, tokens, ellipsis);
}

}  // namespace zar::files
