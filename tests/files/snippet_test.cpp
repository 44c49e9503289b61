// Snippets computed in one pass against FTS5's own snippet() on the same bodies: random
// ASCII texts with sentences, colons, runs of blanks, short bodies and bodies whose hits
// sit at either end, for one- and several-word queries; texts beyond ASCII through the
// table's tokenizer; and the cases handed back to FTS5.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/fts5tokens.h"
#include "base/sqlite.h"
#include "files/index/snippet.h"

namespace zar::files {
namespace {

namespace sq = base::sqlite;

struct Lcg {
  uint64_t state;
  uint32_t Below(uint32_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state >> 33) % n;
  }
};

// FTS5's own snippets of table t for the query's folded terms, over rows 1..rows: the
// text of each row that matched, and which rows did.
struct Fts5Snippets {
  std::vector<std::string> text;
  std::vector<bool> matched;
};

Fts5Snippets fts5Snippets(sq::Conn& conn, const std::vector<std::string>& terms, size_t rows) {
  Fts5Snippets out{std::vector<std::string>(rows), std::vector<bool>(rows, false)};
  std::string q;
  for (const auto& w : terms) q += (q.empty() ? "\"" : " \"") + w + "\"";
  auto st = conn.Prepare("SELECT rowid, snippet(t, 0, '', '', '\u2026', 16) FROM t WHERE t MATCH ?");
  if (!st || !st->BindAll(q)) {
    ADD_FAILURE() << "cannot ask FTS5 for " << q;
    return out;
  }
  while (st->Step().value_or(false)) {
    size_t row = static_cast<size_t>(st->Int64(0) - 1);
    out.text[row] = st->Text(1);
    out.matched[row] = true;
  }
  return out;
}

std::string randomBody(Lcg& rng) {
  static const char* const kWords[] = {"alpha", "Beta", "gamma", "DELTA", "eps", "x1", "42", "alphabet", "be"};
  static const char* const kGaps[] = {" ", "  ", ". ", ": ", ".", ":", "\n", ".\n\t ", ", ", "-", "(", ") ", ":\r\n"};
  std::string out;
  if (rng.Below(4) == 0) out += kGaps[rng.Below(13)];
  int words = 1 + static_cast<int>(rng.Below(rng.Below(3) == 0 ? 12 : 90));
  for (int i = 0; i < words; ++i) {
    out += kWords[rng.Below(9)];
    out += kGaps[rng.Below(13)];
  }
  if (rng.Below(3) == 0) out += "tail.  ";
  return out;
}

// A full-text table t with the index's tokenizer settings, and that tokenizer.
class AsciiSnippetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sq::Conn::Open(dir_.Path() + "/s.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    conn.emplace(std::move(*opened));
    ASSERT_TRUE(conn->Exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='unicode61 remove_diacritics 2')"));
    const std::vector<std::string> spec{"unicode61", "remove_diacritics", "2"};
    auto made = sq::FtsTokenizer::Open(*conn, spec);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    tok.emplace(std::move(*made));
  }

  // Stores bodies as rows 1..n of t.
  void Insert(const std::vector<std::string>& bodies) {
    for (size_t i = 0; i < bodies.size(); ++i) {
      ASSERT_TRUE(conn->Run("INSERT INTO t(rowid, body) VALUES(?, ?)", static_cast<int64_t>(i + 1), bodies[i]));
    }
  }

  // One way of cutting a snippet of the body of a row, and for which bodies (by index)
  // it must give one; a pass that may decline gives one for some and counts them.
  struct Pass {
    std::function<std::optional<BodySnippet>(const std::string& body, const std::vector<std::string>& terms,
                                             int64_t row)>
        cut;
    std::function<bool(size_t body)> applies = [](size_t) { return true; };
    int* settled = nullptr;  // set for a pass that may decline
  };
  Pass ascii() const {
    return {[](const std::string& b, const std::vector<std::string>& t, int64_t) {
      return AsciiSnippet(b, t, 16, "\u2026");
    }};
  }
  Pass tokenized() const {
    return {[this](const std::string& b, const std::vector<std::string>& t, int64_t) {
      return TokenizedSnippet(*tok, b, t, 16, "\u2026");
    }};
  }

  // FTS5's instances of the query of terms in row, as the index's search asks for them.
  std::vector<FtsInstance> Instances(const std::vector<std::string>& terms, int64_t row) {
    std::vector<FtsInstance> out;
    if (!instances_ready_) {
      EXPECT_TRUE(sq::CreateInstancesFunction(*conn, "zar_instances"));
      instances_ready_ = true;
    }
    std::string q;
    for (const auto& w : terms) q += (q.empty() ? "\"" : " \"") + w + "\"";
    auto st = conn->Prepare("SELECT zar_instances(t) FROM t WHERE t MATCH ? AND rowid = ?");
    if (!st || !st->BindAll(q, row)) {
      ADD_FAILURE() << "cannot ask FTS5 for the instances of " << q;
      return out;
    }
    if (!st->Step().value_or(false)) return out;
    for (const auto& in : sq::InstancesOf(st->BlobView(0))) {
      EXPECT_EQ(in.column, 0);  // the table's only column
      out.push_back({in.phrase, in.offset});
    }
    return out;
  }

  // The snippet from the body's marks and FTS5's instances, reading only what it asks for.
  Pass marked(int& settled) {
    Pass p{[this](const std::string& b, const std::vector<std::string>& t, int64_t row) -> std::optional<BodySnippet> {
      auto marks = BodyMarks(&*tok, b);
      if (!marks) {
        ADD_FAILURE() << "no marks for " << b;
        return std::nullopt;
      }
      auto inst = Instances(t, row);
      return MarkedSnippet(&*tok, *marks, b.size(), inst, t, 16, "\u2026",
                           [&](size_t off, size_t n, std::string& out) {
                             EXPECT_LE(off + n, b.size());
                             out = b.substr(off, n);
                             return true;
                           });
    }};
    p.settled = &settled;
    return p;
  }

  // Every pass over every stored body for each query: a snippet where the pass applies,
  // matched exactly where FTS5 matched, with FTS5's text. Adds the matched bodies
  // compared to compared.
  void CompareWithFts5(const std::vector<std::string>& bodies, std::initializer_list<const char*> queries,
                       const std::vector<Pass>& passes, int& compared) {
    for (const char* query : queries) {
      SCOPED_TRACE(query);
      auto terms = FoldedQueryTerms(*tok, query);
      ASSERT_TRUE(terms.has_value());
      auto [fts, matched] = fts5Snippets(*conn, *terms, bodies.size());
      for (size_t i = 0; i < bodies.size(); ++i) {
        for (const Pass& pass : passes) {
          auto got = pass.cut(bodies[i], *terms, static_cast<int64_t>(i + 1));
          if (pass.settled) {
            if (!got || !matched[i]) continue;
            ++*pass.settled;
          } else {
            ASSERT_EQ(got.has_value(), pass.applies(i)) << bodies[i];
          }
          if (!got) continue;
          ASSERT_EQ(got->Matched, matched[i]) << bodies[i];
          if (matched[i]) {
            EXPECT_EQ(got->Text, fts[i]) << "body: " << bodies[i];
          }
        }
        if (matched[i]) ++compared;
      }
    }
  }

  zar::testing::TempDir dir_{"zar-snippet-"};
  std::optional<sq::Conn> conn;
  std::optional<sq::FtsTokenizer> tok;
  bool instances_ready_ = false;
};

TEST_F(AsciiSnippetTest, SameAsFts5Snippet) {
  Lcg rng{7};
  std::vector<std::string> bodies;
  for (int i = 0; i < 600; ++i) bodies.push_back(randomBody(rng));
  ASSERT_NO_FATAL_FAILURE(Insert(bodies));
  int compared = 0;
  ASSERT_NO_FATAL_FAILURE(CompareWithFts5(
      bodies, {"alpha", "GAMMA", "x1", "42", "alpha delta", "be eps gamma", "beta", "tail"}, {ascii()}, compared));
  EXPECT_GT(compared, 1000);
}

// Bodies and queries beyond ASCII go through the table's own tokenizer: folded case and
// diacritics, letters of other scripts, and a word FTS5 cuts in two.
TEST_F(AsciiSnippetTest, TokenizedSnippetsAreFts5Snippets) {
  static const char* const kWords[] = {"caf\xC3\xA9", "Cafe", "Stra\xC3\x9F" "e", "na\xC3\xAFve", "\xCE\xA9mega",
                                       "\xE7\x99\xBD\xE5\x8D\x8E", "\xC5\x81\xC3\x93" "D\xC5\xB9", "alpha",
                                       "x\xE2\x80\x94y", "\xC2\xA9", "beta"};
  static const char* const kGaps[] = {" ", ". ", ": ", "\xC2\xA0", "\n", ", ", ".\xE2\x80\x83"};
  Lcg rng{11};
  std::vector<std::string> bodies;
  for (int i = 0; i < 400; ++i) {
    std::string b;
    int words = 1 + static_cast<int>(rng.Below(60));
    for (int w = 0; w < words; ++w) {
      b += kWords[rng.Below(11)];
      b += kGaps[rng.Below(7)];
    }
    bodies.push_back(b);
  }
  ASSERT_NO_FATAL_FAILURE(Insert(bodies));
  int compared = 0;
  ASSERT_NO_FATAL_FAILURE(CompareWithFts5(bodies,
                                          {"cafe", "CAF\xC3\x89", "naive", "\xCF\x89mega", "lodz",
                                           "\xE7\x99\xBD\xE5\x8D\x8E", "alpha cafe", "strasse", "x"},
                                          {tokenized()}, compared));
  EXPECT_GT(compared, 500);
}

// Bodies that are mostly ASCII with a few bytes beyond it, stray continuation and lead
// bytes and broken sequences right before ASCII among them: the tokenizer sees only the
// spans holding such bytes, and the snippet must still be the one FTS5 makes.
TEST_F(AsciiSnippetTest, MostlyAsciiBodiesWithStrayBytesAreFts5Snippets) {
  static const char* const kOdd[] = {"J\xC3\xB6rg", "\x80", "ab\xC3", "\xC3" "cafe", "x\xBF" "y", "\xE2\x80",
                                     "\xC3\xA9t\xC3\xA9", "na\xC3\xAFve-alpha", "\xF0\x9F\x98\x80" "alpha"};
  Lcg rng{29};
  std::vector<std::string> bodies;
  for (int i = 0; i < 300; ++i) {
    std::string b = randomBody(rng);
    for (int k = 0, n = 1 + static_cast<int>(rng.Below(3)); k < n; ++k) {
      size_t at = rng.Below(static_cast<uint32_t>(b.size() + 1));
      b.insert(at, std::string(kOdd[rng.Below(9)]) + (rng.Below(2) ? " " : ""));
    }
    bodies.push_back(b);
  }
  ASSERT_NO_FATAL_FAILURE(Insert(bodies));
  int compared = 0;
  ASSERT_NO_FATAL_FAILURE(
      CompareWithFts5(bodies, {"alpha", "cafe", "joerg", "jorg", "gamma delta", "y"}, {tokenized()}, compared));
  EXPECT_GT(compared, 200);
}

// Long bodies cut into 64-byte blocks: words longer than a block, runs of blanks and
// sentence stops that straddle block edges, hits at both ends, and no-break spaces
// (also ones a stray continuation byte runs on), through both passes.
TEST_F(AsciiSnippetTest, LongBodiesAcrossBlockEdgesAreFts5Snippets) {
  const std::string long_word(70, 'q');
  const std::string blanks(90, ' ');
  const std::string nbsp = "\xC2\xA0";
  const std::vector<std::string> words{"alpha", "Beta", "gamma", "x1", long_word, "ALPHAbet", "be", "Jo\xC3\xABl"};
  const std::vector<std::string> gaps{" ", blanks, "." + blanks, ":" + std::string(63, '\n'), ". ", "-",
                                      nbsp, nbsp + nbsp + " ", "." + nbsp + " ", nbsp + "\x80", ", "};
  Lcg rng{43};
  std::vector<std::string> bodies;
  for (int i = 0; i < 300; ++i) {
    std::string b;
    const bool ascii = i % 2 == 0;
    for (int w = 0, n = 20 + static_cast<int>(rng.Below(400)); w < n; ++w) {
      b += words[rng.Below(ascii ? 7 : 8)];
      const std::string& gap = gaps[rng.Below(ascii ? 6 : 11)];
      b += gap;
    }
    bodies.push_back(b);
  }
  ASSERT_NO_FATAL_FAILURE(Insert(bodies));
  int compared = 0;
  // Even bodies are ASCII but for no-break spaces, so the hand pass takes them.
  Pass even_ascii = ascii();
  even_ascii.applies = [](size_t i) { return i % 2 == 0; };
  ASSERT_NO_FATAL_FAILURE(
      CompareWithFts5(bodies, {"alpha", "gamma beta", "x1", "be", "joel"}, {tokenized(), even_ascii}, compared));
  EXPECT_GT(compared, 500);
}

// Long bodies whose query words are rare among many others, so that the marked pass
// reads only pieces of them: hits at either end and beside block edges, sentence stops
// just before a window, long sentences whose first token is a hit with another hit far
// into the same sentence (its sentence start lies in no piece read for the later hit),
// text beyond ASCII, and several words at once. Every body also takes the whole pass.
TEST_F(AsciiSnippetTest, MarkedSnippetsOfLongBodiesAreFts5Snippets) {
  static const char* const kFill[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "Adipiscing",
                                      "elit", "sed", "do", "eiusmod", "tempor", "x9", "caf\xC3\xA9",
                                      "\xCE\xA9mega"};
  static const char* const kGaps[] = {" ", " ", " ", ", ", ". ", ": ", "\n", "  ", ".\xC2\xA0", " - "};
  static const char* const kHits[] = {"needle", "Needle", "thread", "N\xC3\xA9\x65\x64le", "na\xC3\xAFve"};
  Lcg rng{61};
  std::vector<std::string> bodies;
  // A hit opening a sentence, the next hit 100 and 150 words into it.
  auto words = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "lorem ";
    return out;
  };
  bodies.push_back(words(100) + "end. needle " + words(100) + "needle " + words(300));
  bodies.push_back(words(100) + "end: needle " + words(150) + "thread " + words(300));
  for (int i = 0; i < 240; ++i) {
    std::string b;
    const bool ascii = i % 3 != 0;
    const int words = 50 + static_cast<int>(rng.Below(3000));
    const int hits = 1 + static_cast<int>(rng.Below(5));
    std::vector<int> at;
    for (int h = 0; h < hits; ++h) at.push_back(static_cast<int>(rng.Below(static_cast<uint32_t>(words))));
    if (i % 7 == 0) at.push_back(0);
    if (i % 11 == 0) at.push_back(words - 1);
    if (i % 5 == 0) at.push_back(63 + static_cast<int>(rng.Below(3)));  // beside the first block edge
    // A hit opening a long sentence and another 40 to 120 words into it.
    int long_sentence = i % 4 == 0 ? static_cast<int>(rng.Below(static_cast<uint32_t>(words))) : -1;
    int second = long_sentence + 40 + static_cast<int>(rng.Below(80));
    for (int w = 0; w < words; ++w) {
      const bool hit = std::find(at.begin(), at.end(), w) != at.end() || w == long_sentence || w == second;
      if (hit) {
        b += kHits[rng.Below(ascii ? 3 : 5)];
      } else {
        b += kFill[rng.Below(ascii ? 13 : 15)];
      }
      const bool inside = long_sentence >= 0 && w >= long_sentence && w < second + 20;
      const char* gap = kGaps[rng.Below(ascii ? 8 : 10)];
      if (w + 1 == long_sentence) gap = ". ";
      if (inside && (std::string(gap).find_first_of(".:") != std::string::npos)) gap = " ";
      b += gap;
    }
    bodies.push_back(b);
  }
  ASSERT_NO_FATAL_FAILURE(Insert(bodies));
  int compared = 0, settled = 0;
  ASSERT_NO_FATAL_FAILURE(CompareWithFts5(bodies, {"needle", "thread", "needle thread", "naive", "x9 needle"},
                                          {tokenized(), marked(settled)}, compared));
  EXPECT_GT(compared, 400);
  // Most of them from pieces: bodies whose hits (x9 is a filler word) cover most of them
  // are declined.
  EXPECT_GT(settled, compared / 2);
}

TEST_F(AsciiSnippetTest, MarksThatDoNotFitTheTextAreRefused) {
  const std::string body = "one two three. Needle four five six seven eight nine ten eleven twelve";
  const std::vector<std::string> terms{"needle"};
  auto marks = BodyMarks(nullptr, body);
  ASSERT_TRUE(marks.has_value());
  const std::vector<FtsInstance> inst{{0, 3}};
  auto readOf = [](const std::string& text) {
    return [&text](size_t off, size_t n, std::string& out) {
      out = text.substr(off, n);
      return true;
    };
  };
  // Declined: the pieces would be the whole body.
  EXPECT_FALSE(MarkedSnippet(nullptr, *marks, body.size(), inst, terms, 16, "\u2026", readOf(body)).has_value());
  // A long body with one hit is cut from its marks; the same marks refuse changed text.
  std::string long_body;
  for (int i = 0; i < 400; ++i) long_body += (i == 200 ? "Needle " : "word ");
  auto long_marks = BodyMarks(nullptr, long_body);
  ASSERT_TRUE(long_marks.has_value());
  const std::vector<FtsInstance> at200{{0, 200}};
  auto ok = MarkedSnippet(nullptr, *long_marks, long_body.size(), at200, terms, 16, "\u2026", readOf(long_body));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->Matched);
  EXPECT_NE(ok->Text.find("Needle"), std::string::npos);
  std::string shifted = long_body;
  shifted.replace(shifted.find("Needle") - 10, 10, "wordword  ");  // the same size, a token fewer
  EXPECT_FALSE(
      MarkedSnippet(nullptr, *long_marks, shifted.size(), at200, terms, 16, "\u2026", readOf(shifted)).has_value());
  std::string other_hit = long_body;
  other_hit.replace(other_hit.find("Needle"), 6, "Noodle");
  EXPECT_FALSE(MarkedSnippet(nullptr, *long_marks, other_hit.size(), at200, terms, 16, "\u2026", readOf(other_hit))
                   .has_value());
  EXPECT_FALSE(MarkedSnippet(nullptr, *long_marks, long_body.size() + 1, at200, terms, 16, "\u2026",
                             readOf(long_body))
                   .has_value());  // the body's size is not the marked one
  EXPECT_FALSE(MarkedSnippet(nullptr, long_marks->substr(0, long_marks->size() - 3), long_body.size(), at200, terms,
                             16, "\u2026", readOf(long_body))
                   .has_value());  // cut short
  const std::vector<FtsInstance> beyond{{0, 4000}};
  EXPECT_FALSE(MarkedSnippet(nullptr, *long_marks, long_body.size(), beyond, terms, 16, "\u2026", readOf(long_body))
                   .has_value());
  // Text beyond ASCII needs the tokenizer.
  EXPECT_FALSE(BodyMarks(nullptr, "caf\xC3\xA9 alpha").has_value());
  EXPECT_TRUE(BodyMarks(&*tok, "caf\xC3\xA9 alpha").has_value());
}

TEST_F(AsciiSnippetTest, LeavesWhatOnlyFts5CanTellToIt) {
  std::vector<std::string> alpha{"alpha"};
  EXPECT_FALSE(AsciiSnippet("caf\xC3\xA9 alpha", alpha, 16, "\u2026").has_value());
  EXPECT_FALSE(FoldedQueryTerms(*tok, "alpha ALPHA").has_value());  // one word twice
  EXPECT_FALSE(FoldedQueryTerms(*tok, " - ").has_value());          // no word
  auto terms = FoldedQueryTerms(*tok, "Foo_bar 9 Caf\xC3\xA9");
  ASSERT_TRUE(terms.has_value());
  EXPECT_EQ(*terms, (std::vector<std::string>{"foo", "bar", "9", "cafe"}));
  auto none = AsciiSnippet("no hit here", alpha, 16, "\u2026");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Matched);
  const std::vector<std::string> bad{"nosuchtokenizer"};
  EXPECT_FALSE(sq::FtsTokenizer::Open(*conn, bad).has_value());
}

}  // namespace
}  // namespace zar::files
