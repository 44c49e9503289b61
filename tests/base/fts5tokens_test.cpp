// Tokens made ahead on another connection and handed to a table's insert leave the
// table's index byte for byte as the table's own tokenizer does, for texts that are hard
// to cut; a text or a tokenizer that does not match the tokens is cut by the table.
#include "base/fts5tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zar::base::sqlite {
namespace {

const std::vector<std::string> kBodySpec{"unicode61", "remove_diacritics", "2"};
const std::vector<std::string> kPathSpec{"trigram"};

std::vector<std::string> trickyTexts() {
  std::string long_token(70000, 'x');
  long_token += "Ünïcödé";
  return {
      "Crème brûlée, façade, naïve coöperation; ÅNGSTRÖM Øre",
      "日本語のテキスト と 中文字符 한국어 텍스트",
      "mixed: Ελληνικά Русский עברית العربية हिन्दी ไทย and ASCII_words-42",
      "e\u0301 combining, \u00df Stra\u00dfe, \u0130stanbul \u0131 dotless, \ufb01 ligature, emoji \U0001F600 zwj a\u200db",
      long_token,
      std::string("invalid \xff\xfe bytes \xc3 cut \xe2\x82 off \xed\xa0\x80 surrogate"),
      "   ...!!!---   ",
      "UPPER lower MiXeD 123 4.5e6 under_score",
      "@home/c1/doc/Crème/READ ME.txt",
      "",
  };
}

Conn openMemory() {
  OpenOptions o;
  o.wal = false;
  auto c = Conn::Open(":memory:", o);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return std::move(*c);
}

std::vector<std::string> blocks(Conn& c, const std::string& table) {
  std::vector<std::string> out;
  auto st = c.Prepare("SELECT id || ':' || hex(block) FROM " + table + " ORDER BY id");
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  while (true) {
    auto row = st->Step();
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    if (!row || !*row) break;
    out.push_back(st->Text(0));
  }
  return out;
}

constexpr const char* kTables =
    "CREATE VIRTUAL TABLE b USING fts5(body, tokenize = 'unicode61 remove_diacritics 2');"
    "CREATE VIRTUAL TABLE p USING fts5(text, tokenize = 'trigram');";

TEST(PreparedTokensTest, TablesTakingPreparedTokensIndexAsTheirOwnTokenizer) {
  Conn plain = openMemory();
  Conn prepared = openMemory();
  Conn worker = openMemory();  // where the tokens are made, as a scan's worker does
  ASSERT_TRUE(PreferPreparedTokens(prepared, "unicode61"));
  ASSERT_TRUE(PreferPreparedTokens(prepared, "trigram"));
  ASSERT_TRUE(plain.Exec(kTables));
  ASSERT_TRUE(prepared.Exec(kTables));
  auto body_tok = FtsTokenizer::Open(worker, kBodySpec);
  auto path_tok = FtsTokenizer::Open(worker, kPathSpec);
  ASSERT_TRUE(body_tok.has_value() && path_tok.has_value());

  const std::vector<std::string> texts = trickyTexts();
  for (int round = 0; round < 2; ++round) {  // the second replaces every row
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string text = round == 0 ? texts[i] : texts[texts.size() - 1 - i] + " again";
      const auto id = static_cast<int64_t>(i + 1);
      for (const char* table : {"b", "p"}) {
        const std::string with_rowid = std::string("INSERT OR REPLACE INTO ") + table + "(rowid, " +
                                       (table[0] == 'b' ? "body" : "text") + ") VALUES(?, ?)";
        ASSERT_TRUE(plain.Run(with_rowid, id, text));
        auto tokens = FtsTokens::Of(table[0] == 'b' ? *body_tok : *path_tok, text);
        ASSERT_TRUE(tokens.has_value()) << tokens.error().Message();
        PreparedTokens ready(text, *tokens);
        ASSERT_TRUE(prepared.Run(with_rowid, id, text));
        EXPECT_TRUE(ready.Taken()) << table << " row " << id;
      }
    }
  }
  EXPECT_EQ(blocks(plain, "b_data"), blocks(prepared, "b_data"));
  EXPECT_EQ(blocks(plain, "p_data"), blocks(prepared, "p_data"));
  // Queries still go through the tokenizer itself.
  for (const char* q : {"SELECT rowid FROM b WHERE b MATCH 'creme' ORDER BY rowid",
                        "SELECT rowid FROM b WHERE b MATCH '日本語のテキスト' ORDER BY rowid",
                        "SELECT rowid FROM p WHERE p MATCH '\"crème/read\"' ORDER BY rowid"}) {
    auto a = plain.Prepare(q);
    auto b = prepared.Prepare(q);
    ASSERT_TRUE(a.has_value() && b.has_value());
    std::vector<int64_t> ra, rb;
    while (*a->Step()) ra.push_back(a->Int64(0));
    while (*b->Step()) rb.push_back(b->Int64(0));
    EXPECT_FALSE(ra.empty()) << q;
    EXPECT_EQ(ra, rb) << q;
  }
}

TEST(PreparedTokensTest, TokensOfAnotherTextOrTokenizerAreNotTaken) {
  Conn plain = openMemory();
  Conn prepared = openMemory();
  ASSERT_TRUE(PreferPreparedTokens(prepared, "unicode61"));
  ASSERT_TRUE(plain.Exec(kTables));
  ASSERT_TRUE(prepared.Exec(kTables));
  auto keep_marks = FtsTokenizer::Open(prepared, std::vector<std::string>{"unicode61", "remove_diacritics", "0"});
  auto body_tok = FtsTokenizer::Open(prepared, kBodySpec);
  ASSERT_TRUE(keep_marks.has_value() && body_tok.has_value());
  struct Case {
    std::string text, tokens_of;
    const FtsTokenizer* tok;
  } cases[] = {
      {"Café crème", "Café crème", &*keep_marks},  // same text, other arguments
      {"Café crème", "Cafe creme", &*body_tok},    // another text
      {"Café crème", "Café crèmes", &*body_tok},   // another length
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    ++id;
    ASSERT_TRUE(plain.Run("INSERT INTO b(rowid, body) VALUES(?, ?)", id, c.text));
    auto tokens = FtsTokens::Of(*c.tok, c.tokens_of);
    ASSERT_TRUE(tokens.has_value());
    PreparedTokens ready(c.tokens_of, *tokens);
    ASSERT_TRUE(prepared.Run("INSERT INTO b(rowid, body) VALUES(?, ?)", id, c.text));
    EXPECT_FALSE(ready.Taken()) << c.tokens_of;
  }
  EXPECT_EQ(blocks(plain, "b_data"), blocks(prepared, "b_data"));
}

}  // namespace
}  // namespace zar::base::sqlite
