// The FTS5 snippet rules. The body table's tokenizer (unicode61) cuts ASCII text into
// runs of letters and digits and folds them to lower case, so for ASCII text positions,
// the column size and the phrase instances of single-word phrases follow from one pass
// of byte masks; spans holding other bytes are cut by the tokenizer itself, once. The
// excerpt is then chosen the way FTS5 chooses it: every instance proposes a window of
// `tokens` tokens centred on the instances it covers (1000 for the first hit of each
// phrase, 1 for each further hit), and the start of the sentence holding the instance
// proposes one more window with a bonus of 100 (120 at the start of the body); the
// first best window wins. A sentence starts at token 0 and at every token preceded by
// white space after a "." or ":".
#include "files/index/snippet.h"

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
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZAR_SNIPPET_WIDE 1
#endif

#include "base/fts5tokens.h"
#include "files/index/store_internal.h"

namespace zar::files {

namespace {

constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return t;
}();

bool tokenChar(unsigned char c) { return kTokenChars[c]; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Token {
  uint32_t start;
  uint32_t end;
};

// A body's marks fall on every 64th token: a window's neighbourhood is then at most a
// few hundred bytes to read, and the marks about 1/50 of the text.
constexpr int64_t kMarkTokens = 64;

// A phrase instance with the last sentence start at or before it, and the first bytes
// of both tokens (window bounds are found by walking from them).
struct Instance {
  int64_t pos;
  size_t phrase;
  int64_t sentence = 0;
  size_t off = 0;
  size_t sentence_off = 0;
};

// The window FTS5 chooses: its first token, and the instance whose token (or whose
// sentence start's token) lies within a window's length of it.
struct Window {
  bool matched = false;
  int64_t start = 0;
  const Instance* anchor = nullptr;
  bool at_sentence = false;  // start is the anchor's sentence start
};

Window chooseWindow(int64_t n_doc, const std::vector<Instance>& inst, const std::vector<bool>& found, int tokens) {
  Window out;
  if (inst.empty() || std::find(found.begin(), found.end(), false) != found.end()) return out;
  out.matched = true;
  const int64_t n_tok = tokens;
  std::vector<char> seen(found.size());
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
  int64_t best = 0;
  for (const Instance& in : inst) {
    int64_t adj = 0;
    int64_t s = score(in.pos, &adj);
    if (s > best) {
      best = s;
      out.start = adj;
      out.anchor = &in;
      out.at_sentence = false;
    }
    if (n_doc > n_tok && in.sentence < in.pos) {
      int64_t bonus = score(in.sentence, nullptr) + (in.sentence == 0 ? 120 : 100);
      if (bonus > best) {
        best = bonus;
        out.start = in.sentence;
        out.anchor = &in;
        out.at_sentence = true;
      }
    }
  }
  return out;
}

// The excerpt of the window from start: tokenAt(pos) gives the bounds of a token.
template <class TokenAt>
std::string cutWindow(std::string_view body, int64_t n_doc, int64_t start, int tokens, std::string_view ellipsis,
                      TokenAt tokenAt) {
  std::string out;
  const int64_t range_end = start + tokens - 1;
  const size_t from = start > 0 ? tokenAt(start).start : 0;
  if (start > 0) out += ellipsis;
  if (range_end >= n_doc - 1) {
    out += body.substr(from);
  } else {
    out += body.substr(from, tokenAt(range_end).end - from);
    out += ellipsis;
  }
  return out;
}

// A query term as the block pass looks for it: its first two bytes (the second 0 for a
// one-byte term).
struct TermHead {
  char first;
  char second;
};

// Byte classes of one 64-byte block, bit i for byte i.
struct BlockMasks {
  uint64_t token;  // ASCII letters and digits
  uint64_t blank;  // ' ', '\t', '\n', '\r'
  uint64_t stop;   // '.' and ':'
  uint64_t lead;   // bytes that may begin a term: folded to lower case they equal its first byte, the next its second
};

// The masks of the 64 bytes at block; block[64] must be readable too (the lead mask
// looks one byte ahead).
[[gnu::always_inline]] inline BlockMasks blockMasks(const unsigned char* block, std::span<const TermHead> heads) {
  BlockMasks m{};
#if defined(__SSE2__)
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k + 1));
    // Setting bit 5 folds letters to lower case and leaves digits as they are; bytes
    // outside ASCII are negative, so the signed comparisons never take them for letters.
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    const __m128i folded_next = _mm_or_si128(next, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i blank = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    const __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')), _mm_cmpeq_epi8(v, _mm_set1_epi8(':')));
    __m128i lead = _mm_setzero_si128();
    for (const TermHead& h : heads) {
      __m128i eq = _mm_cmpeq_epi8(folded, _mm_set1_epi8(h.first));
      if (h.second) eq = _mm_and_si128(eq, _mm_cmpeq_epi8(folded_next, _mm_set1_epi8(h.second)));
      lead = _mm_or_si128(lead, eq);
    }
    auto bits = [](__m128i x) { return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(x))); };
    const int shift = 16 * k;
    m.token |= bits(_mm_or_si128(letter, digit)) << shift;
    m.blank |= bits(blank) << shift;
    m.stop |= bits(stop) << shift;
    m.lead |= bits(lead) << shift;
  }
#else
  for (int i = 0; i < 64; ++i) {
    const unsigned char c = block[i];
    const uint64_t bit = uint64_t{1} << i;
    if (tokenChar(c)) m.token |= bit;
    if (blank(static_cast<char>(c))) m.blank |= bit;
    if (c == '.' || c == ':') m.stop |= bit;
    for (const TermHead& h : heads) {
      if ((c | 0x20) == static_cast<unsigned char>(h.first) &&
          (!h.second || (block[i + 1] | 0x20) == static_cast<unsigned char>(h.second)))
        m.lead |= bit;
    }
  }
#endif
  return m;
}

#if defined(ZAR_SNIPPET_WIDE)
// The same masks from two 32-byte halves on processors with AVX2, half the
// instructions of the 16-byte form. Written out without lambdas: a lambda would not
// take the function's target and could not use these instructions.
__attribute__((target("avx2"))) inline BlockMasks blockMasksWide(const unsigned char* block,
                                                                  std::span<const TermHead> heads) {
  BlockMasks m{};
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * k));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * k + 1));
    const __m256i folded = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
    const __m256i folded_next = _mm256_or_si256(next, _mm256_set1_epi8(0x20));
    const __m256i letter = _mm256_and_si256(_mm256_cmpgt_epi8(folded, _mm256_set1_epi8('a' - 1)),
                                            _mm256_cmpgt_epi8(_mm256_set1_epi8('z' + 1), folded));
    const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8('0' - 1)),
                                           _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), v));
    const __m256i blank = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(' ')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t'))),
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r'))));
    const __m256i stop =
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('.')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8(':')));
    __m256i lead = _mm256_setzero_si256();
    for (const TermHead& h : heads) {
      __m256i eq = _mm256_cmpeq_epi8(folded, _mm256_set1_epi8(h.first));
      if (h.second) eq = _mm256_and_si256(eq, _mm256_cmpeq_epi8(folded_next, _mm256_set1_epi8(h.second)));
      lead = _mm256_or_si256(lead, eq);
    }
    const int shift = 32 * k;
    m.token |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(letter, digit)))) << shift;
    m.blank |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(blank))) << shift;
    m.stop |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(stop))) << shift;
    m.lead |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(lead))) << shift;
  }
  return m;
}

bool wideMasks() {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
}
#endif

[[gnu::always_inline]] inline uint64_t below(int bit) { return (uint64_t{1} << bit) - 1; }
[[gnu::always_inline]] inline uint64_t upTo(int bit) { return bit == 63 ? ~uint64_t{0} : (uint64_t{2} << bit) - 1; }
[[gnu::always_inline]] inline int highestBit(uint64_t x) { return 63 - std::countl_zero(x); }

// The bytes of body from `from` up to its first byte outside ASCII, or its end.
size_t firstHigh(std::string_view body, size_t from) {
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= body.size(); i += 16) {
    const int m = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    if (m != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(m)));
  }
#endif
  for (; i < body.size(); ++i) {
    if (b[i] >= 0x80) return i;
  }
  return body.size();
}

// One pass over a body: what the choice of a window needs of its tokens as FTS5 sees
// them (the count and the phrase instances with their sentence starts), and where the
// tokens of each part lie. A body is cut into stretches of ASCII, whose tokens are
// counted from byte masks and never visited one by one, and spans holding bytes beyond
// ASCII, whose tokens the tokenizer gives and which are kept (they are rare).
class BodyScan {
 public:
  BodyScan(std::string_view body, std::span<const std::string> terms)
      : body_(body), bytes_(reinterpret_cast<const unsigned char*>(body.data())), terms_(terms),
        found_(terms.size(), false) {
    // Terms holding anything but ASCII letters and digits never equal an ASCII token.
    for (size_t t = 0; t < terms.size(); ++t) {
      const std::string& w = terms[t];
      if (w.empty() ||
          !std::all_of(w.begin(), w.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); }))
        continue;
      heads_.push_back({lowerAscii(w[0]), w.size() > 1 ? lowerAscii(w[1]) : '\0'});
      ascii_terms_.push_back(t);
    }
  }

  // The bytes [from, to), ASCII but for no-break spaces, where body[to - 1] is no letter or digit unless to is
  // the body's end (so no token runs on past to), and body[from - 1] is no '.', ':' or
  // blank (so no sentence rule reaches back before from).
  // Cloned for processors with POPCNT and AVX2: the pass counts tokens with a
  // population count per block, a library call on the baseline instruction set.
  __attribute__((target_clones("arch=x86-64-v3", "default"))) void Stretch(size_t from, size_t to) {
    if (from >= to) return;
    Part part{count_, 0, from, to, 0};
    bool inside = false;       // the byte before the block belongs to a token
    bool stop_before = false;  // the byte before the block is a '.' or ':'
    bool in_run = false;       // the bytes before the block end in blanks that follow a '.' or ':'
    unsigned char tail[80];
#if defined(ZAR_SNIPPET_WIDE)
    const bool wide = wideMasks();
#endif
    for (size_t base = from; base < to; base += 64) {
      const unsigned char* block = bytes_ + base;
      if (to - base <= 64) {
        // Zero bytes are no token, blank or stop, so a padded copy classifies the rest
        // as the body does.
        std::memset(tail, 0, sizeof tail);
        std::memcpy(tail, block, to - base);
        block = tail;
      }
#if defined(ZAR_SNIPPET_WIDE)
      const BlockMasks m = wide ? blockMasksWide(block, heads_) : blockMasks(block, heads_);
#else
      const BlockMasks m = blockMasks(block, heads_);
#endif
      const uint64_t starts = m.token & ~((m.token << 1) | (inside ? 1 : 0));
      if (starts && part.first == count_) part.first_off = base + static_cast<size_t>(std::countr_zero(starts));
      if (count_ == 0 && starts) sentence_off_ = base + static_cast<size_t>(std::countr_zero(starts));
      // A sentence starts at a token after blanks after a '.' or ':'. Adding the first
      // blank of each such run to the blank mask carries through the run and leaves a
      // bit just past it.
      uint64_t seeds = ((m.stop << 1) | (stop_before ? 1 : 0)) & m.blank;
      uint64_t past = 0;
      if (in_run) {
        if (m.blank & 1) {
          seeds |= 1;
        } else {
          past |= 1;
        }
      }
      uint64_t sum = 0;
      in_run = __builtin_add_overflow(m.blank, seeds, &sum);
      past |= sum & ~m.blank;
      const uint64_t sentences = past & starts;
      if (marks_) recordMarks(base, starts, sentences);
      for (uint64_t lead = m.lead & starts; lead != 0; lead &= lead - 1) {
        const int bit = std::countr_zero(lead);
        const size_t off = base + static_cast<size_t>(bit);
        size_t end = off;
        while (end < to && tokenChar(bytes_[end])) ++end;
        const int term = asciiTerm(body_.substr(off, end - off));
        if (term < 0) continue;
        Instance in{count_ + std::popcount(starts & below(bit)), static_cast<size_t>(term), sentence_, off,
                    sentence_off_};
        if (const uint64_t before = sentences & upTo(bit)) {
          const int s = highestBit(before);
          in.sentence = count_ + std::popcount(starts & below(s));
          in.sentence_off = base + static_cast<size_t>(s);
        }
        inst_.push_back(in);
        found_[static_cast<size_t>(term)] = true;
      }
      if (sentences) {
        const int s = highestBit(sentences);
        sentence_ = count_ + std::popcount(starts & below(s));
        sentence_off_ = base + static_cast<size_t>(s);
      }
      count_ += std::popcount(starts);
      inside = (m.token >> 63) & 1;
      stop_before = (m.stop >> 63) & 1;
    }
    part.end = count_;
    if (part.end > part.first) parts_.push_back(part);
  }

  // One token of a span beyond ASCII at [start, end), folded as the tokenizer gives it.
  void Token(size_t start, size_t end, std::string_view folded) {
    const int64_t pos = count_++;
    if (pos == 0) {
      sentence_off_ = start;
    } else if (start > 0 && blank(body_[start - 1])) {
      size_t k = start - 1;
      while (k > 0 && blank(body_[k - 1])) --k;
      if (k > 0 && (body_[k - 1] == '.' || body_[k - 1] == ':')) {
        sentence_ = pos;
        sentence_off_ = start;
      }
    }
    if (marks_ && pos == next_mark_) {
      marks_->push_back(static_cast<uint32_t>(start));
      marks_->push_back(static_cast<uint32_t>(sentence_));
      next_mark_ += kMarkTokens;
    }
    if (parts_.empty() || parts_.back().to != 0 || parts_.back().end != pos) {
      // A part with `to` 0 is a run of kept tokens, from wide_[first_off].
      parts_.push_back(Part{pos, pos, 0, 0, wide_.size()});
    }
    wide_.push_back(files::Token{static_cast<uint32_t>(start), static_cast<uint32_t>(end)});
    parts_.back().end = count_;
    for (size_t t = 0; t < terms_.size(); ++t) {
      if (terms_[t] == folded) {
        inst_.push_back({pos, t, sentence_, start, sentence_off_});
        found_[t] = true;
        break;
      }
    }
  }

  // Every kMarkTokens-th token from the first: its first byte, then the last sentence
  // start at or before it, into marks as the pass meets them.
  void RecordMarks(std::vector<uint32_t>* marks) { marks_ = marks; }
  int64_t Count() const { return count_; }

  std::optional<BodySnippet> Snippet(int tokens, std::string_view ellipsis) const {
    BodySnippet out;
    Window w = chooseWindow(count_, inst_, found_, tokens);
    if (!w.matched) return out;
    out.Matched = true;
    const int64_t anchor_pos = w.at_sentence ? w.anchor->sentence : w.anchor->pos;
    const size_t anchor_off = w.at_sentence ? w.anchor->sentence_off : w.anchor->off;
    out.Text = cutWindow(body_, count_, w.start, tokens, ellipsis,
                         [&](int64_t pos) { return tokenAt(pos, anchor_pos, anchor_off); });
    return out;
  }

 private:
  // The tokens [first, end) of one stretch of ASCII bytes [from, to), the first of them
  // at first_off; or, with `to` 0, a run of kept tokens from wide_[first_off].
  struct Part {
    int64_t first;
    int64_t end;
    size_t from;
    size_t to;
    size_t first_off;
  };

  // The marks among the tokens of one block: starts and sentences as Stretch finds them,
  // count_ and sentence_ still as they were before the block.
  void recordMarks(size_t base, uint64_t starts, uint64_t sentences) {
    const int64_t n = std::popcount(starts);
    while (next_mark_ < count_ + n) {
      uint64_t rest = starts;
      for (int64_t k = count_; k < next_mark_; ++k) rest &= rest - 1;
      const int bit = std::countr_zero(rest);
      int64_t sentence = sentence_;
      if (const uint64_t before = sentences & upTo(bit)) {
        sentence = count_ + std::popcount(starts & below(highestBit(before)));
      }
      marks_->push_back(static_cast<uint32_t>(base + static_cast<size_t>(bit)));
      marks_->push_back(static_cast<uint32_t>(sentence));
      next_mark_ += kMarkTokens;
    }
  }

  int asciiTerm(std::string_view word) const {
    for (size_t t : ascii_terms_) {
      if (terms_[t].size() == word.size() && std::equal(word.begin(), word.end(), terms_[t].begin(),
                                                        [](char a, char b) { return lowerAscii(a) == b; }))
        return static_cast<int>(t);
    }
    return -1;
  }

  // The bounds of token pos, which lies within a window's length of the token at
  // anchor_pos starting at byte anchor_off.
  files::Token tokenAt(int64_t pos, int64_t anchor_pos, size_t anchor_off) const {
    auto it = std::upper_bound(parts_.begin(), parts_.end(), pos, [](int64_t p, const Part& a) { return p < a.end; });
    if (it == parts_.end()) --it;  // never: pos < count_
    const Part& part = *it;
    if (part.to == 0) return wide_[part.first_off + static_cast<size_t>(pos - part.first)];
    if (anchor_pos >= part.first && anchor_pos < part.end) return walk(pos, anchor_pos, anchor_off);
    // Walked to from the stretch's first token, or back from its end.
    if (pos > anchor_pos) return walk(pos, part.first, part.first_off);
    return walk(pos, part.end, part.to);
  }

  // Token pos of a stretch walked to from the token at anchor_pos starting at byte
  // anchor_off (or from the stretch's end, which stands for token anchor_pos).
  files::Token walk(int64_t pos, int64_t anchor_pos, size_t anchor_off) const {
    size_t off = anchor_off;
    for (int64_t p = anchor_pos; p < pos; ++p) {
      while (off < body_.size() && tokenChar(bytes_[off])) ++off;
      while (off < body_.size() && !tokenChar(bytes_[off])) ++off;
    }
    for (int64_t p = anchor_pos; p > pos && off > 0; --p) {
      --off;
      while (off > 0 && !tokenChar(bytes_[off])) --off;
      while (off > 0 && tokenChar(bytes_[off - 1])) --off;
    }
    size_t end = off;
    while (end < body_.size() && tokenChar(bytes_[end])) ++end;
    return files::Token{static_cast<uint32_t>(off), static_cast<uint32_t>(end)};
  }

  std::string_view body_;
  const unsigned char* bytes_;
  std::span<const std::string> terms_;
  std::vector<TermHead> heads_;
  std::vector<size_t> ascii_terms_;  // the terms heads_ stands for, in its order
  int64_t count_ = 0;
  int64_t sentence_ = 0;  // the last sentence start so far, and its first byte
  size_t sentence_off_ = 0;
  std::vector<Instance> inst_;
  std::vector<bool> found_;
  std::vector<Part> parts_;            // by position, ascending
  std::vector<files::Token> wide_;     // the tokens of the spans beyond ASCII
  std::vector<uint32_t>* marks_ = nullptr;
  int64_t next_mark_ = 0;
};

}  // namespace

std::optional<BodySnippet> AsciiSnippet(std::string_view body, std::span<const std::string> terms, int tokens,
                                        std::string_view ellipsis) {
  if (firstHigh(body, 0) != body.size()) return std::nullopt;
  BodyScan scan(body, terms);
  scan.Stretch(0, body.size());
  return scan.Snippet(tokens, ellipsis);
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

namespace {

// Runs scan over the whole of body: stretches of ASCII by the mask pass, the rest by tok
// (none: a body beyond ASCII cannot be scanned). False when tok fails or gives tokens
// sharing a position.
bool scanBody(const base::sqlite::FtsTokenizer* tok, std::string_view body, BodyScan& scan) {
  // Every ASCII byte but a letter or digit ends a unicode61 token, and no UTF-8 sequence
  // runs across an ASCII byte, so the tokenizer cuts a body as it cuts its pieces between
  // such bytes. Pieces of plain ASCII are cut by the mask pass; only the spans of pieces
  // holding other bytes go through the tokenizer, which kept mostly-ASCII bodies from
  // costing a tokenizer call per word.
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  const size_t size = body.size();
  // A no-break space (C2 A0, not run on by a stray continuation byte) separates tokens
  // as a blank does without being one for the sentence rule, which is how the mask pass
  // sees its two bytes: text padded with them stays in the pass.
  auto nbsp = [&](size_t i) {
    return bytes[i] == 0xC2 && i + 1 < size && bytes[i + 1] == 0xA0 && (i + 2 >= size || (bytes[i + 2] & 0xC0) != 0x80);
  };
  auto separator = [&](size_t i) {
    return (bytes[i] < 0x80 && !tokenChar(bytes[i])) || nbsp(i) || (i > 0 && nbsp(i - 1));
  };
  // The first byte from i outside ASCII that is no part of a no-break space.
  auto firstWide = [&](size_t i) {
    for (;;) {
      i = firstHigh(body, i);
      if (i == size || !nbsp(i)) return i;
      i += 2;
    }
  };
  // The end of the piece starting at i, and whether it holds a byte outside ASCII.
  auto piece = [&](size_t i, bool* wide) {
    *wide = false;
    for (; i < size && !separator(i); ++i) *wide = *wide || bytes[i] >= 0x80;
    return i;
  };
  bool failed = false;
  size_t span_start = 0;
  auto onToken = [&](std::string_view folded, int start, int end, bool co) {
    if (co || start < 0 || end < start || span_start + static_cast<size_t>(end) > size) {
      failed = true;
      return false;
    }
    scan.Token(span_start + static_cast<size_t>(start), span_start + static_cast<size_t>(end), folded);
    return true;
  };
  const std::function<bool(std::string_view, int, int, bool)> fn = onToken;
  size_t at = 0;
  while (at < size) {
    const size_t high = firstWide(at);
    if (high == size) break;
    // The span starts with the piece holding the byte and takes in the pieces beyond
    // ASCII that follow it across separators.
    size_t start = high;
    while (start > at && !separator(start - 1)) --start;
    bool wide = false;
    size_t end = piece(start, &wide);
    for (size_t next = end;;) {
      while (next < size && separator(next)) ++next;
      if (next >= size) break;
      bool next_wide = false;
      size_t next_end = piece(next, &next_wide);
      if (!next_wide) break;
      end = next = next_end;
    }
    if (!tok) return false;
    scan.Stretch(at, start);
    span_start = start;
    auto st = tok->Tokenize(body.substr(start, end - start), false, fn);
    if (!st || failed) return false;
    at = end;
  }
  scan.Stretch(at, size);
  return true;
}

}  // namespace

std::optional<BodySnippet> TokenizedSnippet(const base::sqlite::FtsTokenizer& tok, std::string_view body,
                                            std::span<const std::string> terms, int tokens,
                                            std::string_view ellipsis) {
  BodyScan scan(body, terms);
  if (!scanBody(&tok, body, scan)) return std::nullopt;
  return scan.Snippet(tokens, ellipsis);
}

namespace {

void putU32(std::string& out, uint32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
}

uint32_t getU32(std::string_view in, size_t at) {
  uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + static_cast<size_t>(b)])) << (8 * b);
  return v;
}

// A body's marks read back: its size in bytes and tokens, and for each block of
// kMarkTokens tokens the first byte of its first token and the last sentence start at or
// before that token.
struct Marks {
  size_t bytes = 0;
  int64_t tokens = 0;
  std::string_view blocks;  // 8 bytes a block
  size_t count() const { return blocks.size() / 8; }
  size_t off(size_t b) const { return getU32(blocks, 8 * b); }
  int64_t sentence(size_t b) const { return getU32(blocks, 8 * b + 4); }
};

std::optional<Marks> parseMarks(std::string_view m) {
  if (m.size() < 8 || (m.size() - 8) % 8 != 0) return std::nullopt;
  Marks out;
  out.bytes = getU32(m, 0);
  out.tokens = getU32(m, 4);
  out.blocks = m.substr(8);
  const auto want = static_cast<size_t>((out.tokens + kMarkTokens - 1) / kMarkTokens);
  if (out.count() != want) return std::nullopt;
  // The blocks are checked where they are used, against the text read for them.
  return out;
}

// The tokens of one stretch of a body read around instances: the stretch starts at byte
// `from` (a block's first token, or the body's start) and holds whole blocks.
struct Stretch {
  size_t from = 0;
  int64_t first = 0;  // the position of its first token
  std::string text;
  std::vector<Token> tokens;  // body offsets
  std::vector<std::string> folded;  // as the tokenizer gave them; empty for ASCII text
  std::vector<int64_t> sentence;  // the last sentence start at or before each token
  bool holds(int64_t pos) const { return pos >= first && pos < first + static_cast<int64_t>(tokens.size()); }
  // Whether token pos folds to term.
  bool is(int64_t pos, std::string_view term) const {
    const auto k = static_cast<size_t>(pos - first);
    if (!folded.empty()) return folded[k] == term;
    const Token& t = tokens[k];
    return t.end - t.start == term.size() &&
           std::equal(term.begin(), term.end(), text.begin() + (t.start - from),
                      [](char a, char b) { return a == lowerAscii(b); });
  }
};

// Cuts st.text into tokens as the body table's tokenizer does: by hand when it is ASCII,
// through tok otherwise. False when it cannot.
// The sentence start before the stretch comes from the marks (before_first: the last at
// or before its first token, which may be that token).
bool cutStretch(const base::sqlite::FtsTokenizer* tok, int64_t before_first, Stretch& st) {
  const std::string_view text = st.text;
  int64_t sentence = before_first;
  auto add = [&](size_t start, size_t end) {
    const int64_t pos = st.first + static_cast<int64_t>(st.tokens.size());
    st.tokens.push_back(Token{static_cast<uint32_t>(st.from + start), static_cast<uint32_t>(st.from + end)});
    if (pos > st.first && start > 0 && blank(text[start - 1])) {
      size_t k = start - 1;
      while (k > 0 && blank(text[k - 1])) --k;
      if (k > 0 && (text[k - 1] == '.' || text[k - 1] == ':')) sentence = pos;
    }
    st.sentence.push_back(sentence);
  };
  if (firstHigh(text, 0) == text.size()) {
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && !tokenChar(static_cast<unsigned char>(text[i]))) ++i;
      if (i == text.size()) break;
      size_t end = i;
      while (end < text.size() && tokenChar(static_cast<unsigned char>(text[end]))) ++end;
      add(i, end);
      i = end;
    }
    return true;
  }
  if (!tok) return false;
  bool ok = true;
  auto st_ok = tok->Tokenize(text, false, [&](std::string_view f, int start, int end, bool co) {
    if (co || start < 0 || end < start || static_cast<size_t>(end) > text.size()) {
      ok = false;
      return false;
    }
    add(static_cast<size_t>(start), static_cast<size_t>(end));
    st.folded.emplace_back(f);
    return true;
  });
  return st_ok && ok;
}

}  // namespace

std::optional<std::string> BodyMarks(const base::sqlite::FtsTokenizer* tok, std::string_view body) {
  if (body.size() > UINT32_MAX) return std::nullopt;
  BodyScan scan(body, {});
  std::vector<uint32_t> marks;
  scan.RecordMarks(&marks);
  if (!scanBody(tok, body, scan)) return std::nullopt;
  std::string out;
  out.reserve(8 + 4 * marks.size());
  putU32(out, static_cast<uint32_t>(body.size()));
  putU32(out, static_cast<uint32_t>(scan.Count()));
  for (uint32_t v : marks) putU32(out, v);
  return out;
}

std::optional<BodySnippet> MarkedSnippet(const base::sqlite::FtsTokenizer* tok, std::string_view marks,
                                         size_t body_bytes, std::span<const FtsInstance> inst,
                                         std::span<const std::string> terms, int tokens, std::string_view ellipsis,
                                         const std::function<bool(size_t, size_t, std::string&)>& read) {
  auto m = parseMarks(marks);
  if (!m || m->bytes != body_bytes || tokens < 1) return std::nullopt;
  const int64_t n_doc = m->tokens;
  std::vector<FtsInstance> sorted(inst.begin(), inst.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const FtsInstance& a, const FtsInstance& b) { return a.pos != b.pos ? a.pos < b.pos : a.phrase < b.phrase; });
  for (const FtsInstance& in : sorted) {
    if (in.pos < 0 || in.pos >= n_doc || in.phrase < 0 || static_cast<size_t>(in.phrase) >= terms.size()) {
      return std::nullopt;
    }
  }
  // The blocks around each instance, a window's length either side (all a window
  // proposed by it can cover), joined where they meet.
  struct Span {
    size_t first_block, end_block;
  };
  std::vector<Span> spans;
  const int64_t reach = tokens;
  for (const FtsInstance& in : sorted) {
    const auto lo = static_cast<size_t>(std::max<int64_t>(0, in.pos - reach) / kMarkTokens);
    const auto hi = static_cast<size_t>(std::min<int64_t>(n_doc - 1, in.pos + reach) / kMarkTokens) + 1;
    if (!spans.empty() && lo <= spans.back().end_block) {
      spans.back().end_block = std::max(spans.back().end_block, hi);
    } else {
      spans.push_back({lo, hi});
    }
  }
  auto byteStart = [&](size_t b) { return b == 0 ? size_t{0} : m->off(b); };
  auto byteEnd = [&](size_t b) { return b < m->count() ? m->off(b) : m->bytes; };
  size_t total = 0;
  for (const Span& sp : spans) {
    if (byteEnd(sp.end_block) > byteStart(sp.first_block)) total += byteEnd(sp.end_block) - byteStart(sp.first_block);
  }
  // Reading most of the body in pieces costs more than the one pass over all of it.
  if (total > body_bytes / 2) return std::nullopt;
  std::vector<Stretch> stretches(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    Stretch& st = stretches[i];
    st.from = byteStart(spans[i].first_block);
    st.first = static_cast<int64_t>(spans[i].first_block) * kMarkTokens;
    if (byteEnd(spans[i].end_block) <= st.from || byteEnd(spans[i].end_block) > m->bytes ||
        m->sentence(spans[i].first_block) > st.first) {
      return std::nullopt;
    }
    if (!read(st.from, byteEnd(spans[i].end_block) - st.from, st.text) ||
        !cutStretch(tok, m->sentence(spans[i].first_block), st)) {
      return std::nullopt;
    }
    // The marks must agree with the text: the stretch's tokens are exactly its blocks'.
    const int64_t want = std::min<int64_t>(n_doc, static_cast<int64_t>(spans[i].end_block) * kMarkTokens) - st.first;
    if (static_cast<int64_t>(st.tokens.size()) != want || st.tokens.front().start != m->off(spans[i].first_block)) {
      return std::nullopt;
    }
  }
  auto stretchOf = [&](int64_t pos) -> const Stretch* {
    auto it = std::upper_bound(stretches.begin(), stretches.end(), pos,
                               [](int64_t p, const Stretch& st) { return p < st.first; });
    if (it == stretches.begin()) return nullptr;
    --it;
    return it->holds(pos) ? &*it : nullptr;
  };
  std::vector<Instance> found_inst;
  std::vector<bool> found(terms.size(), false);
  found_inst.reserve(sorted.size());
  for (const FtsInstance& in : sorted) {
    const Stretch* st = stretchOf(in.pos);
    if (!st) return std::nullopt;
    const auto k = static_cast<size_t>(in.pos - st->first);
    if (!st->is(in.pos, terms[static_cast<size_t>(in.phrase)])) return std::nullopt;
    Instance out{in.pos, static_cast<size_t>(in.phrase)};
    out.off = st->tokens[k].start;
    out.sentence = st->sentence[k];
    // A sentence start outside every stretch covers no instance, so its window never wins.
    const Stretch* at = stretchOf(out.sentence);
    out.sentence_off = at ? at->tokens[static_cast<size_t>(out.sentence - at->first)].start : 0;
    found_inst.push_back(out);
    found[static_cast<size_t>(in.phrase)] = true;
  }
  BodySnippet result;
  Window w = chooseWindow(n_doc, found_inst, found, tokens);
  if (!w.matched) return result;
  result.Matched = true;
  const Stretch* st = stretchOf(w.start);
  const int64_t last = std::min<int64_t>(n_doc - 1, w.start + tokens - 1);
  if (!st || !st->holds(last)) return std::nullopt;
  // The window cut from its stretch as from the body, offsets taken from the stretch's start.
  result.Text = cutWindow(st->text, n_doc, w.start, tokens, ellipsis, [&](int64_t pos) {
    const Token& t = st->tokens[static_cast<size_t>(pos - st->first)];
    return Token{static_cast<uint32_t>(t.start - st->from), static_cast<uint32_t>(t.end - st->from)};
  });
  if (w.start == 0 && st->from != 0) return std::nullopt;
  if (last == n_doc - 1 && st->from + st->text.size() != body_bytes) return std::nullopt;
  return result;
}

}  // namespace zar::files
