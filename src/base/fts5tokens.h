// FTS5's own tokenizers outside a full-text table: the tokens of a text as a table with
// that tokenizer would index them (folded text and byte offsets), for work that must
// agree with the table token by token. One FtsTokenizer belongs to one thread at a time
// and must not outlive the connection it came from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace zar::base::sqlite {

class FtsTokenizer {
 public:
  // The tokenizer named by spec's first word with the rest as its arguments (as in
  // tokenize='unicode61 remove_diacritics 2'), from conn's FTS5 module.
  static Result<FtsTokenizer> Open(Conn& conn, std::span<const std::string> spec);

  FtsTokenizer(FtsTokenizer&&) noexcept;
  FtsTokenizer& operator=(FtsTokenizer&&) noexcept;
  ~FtsTokenizer();

  // Calls fn for each token of text in order: its folded text, byte offsets of its start
  // and end, and whether it shares the previous token's position. fn returns false to stop.
  // query tokenizes text as a query rather than a document.
  Status Tokenize(std::string_view text, bool query,
                  const std::function<bool(std::string_view folded, int start, int end, bool colocated)>& fn) const;

 private:
  friend class FtsTokens;
  struct State;
  explicit FtsTokenizer(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;  // never null outside a moved-from object
};

// The tokens a tokenizer gives a text as a document, made on any thread ahead of the
// insert that needs them, so that the one writer of a table replays them rather than
// cutting the text itself (see PreparedTokens). Tokens that fold to their own bytes
// (most of them) keep only their offsets.
class FtsTokens {
 public:
  FtsTokens() = default;
  static Result<FtsTokens> Of(const FtsTokenizer& tok, std::string_view text);

  bool Empty() const { return spec_.empty(); }
  // Memory held, for callers that bound what they keep in flight.
  size_t Bytes() const { return spec_.size() + buf_.size(); }

 private:
  friend struct PreparedReplay;
  std::string spec_;  // the tokenizer and its arguments, one NUL after each
  std::string buf_;
};

// Replaces on conn the tokenizer named name (as "unicode61") by one that, for a document
// text equal byte for byte to the text of a PreparedTokens in force on the calling thread
// and made by a tokenizer of the same name and arguments, hands the table those tokens;
// any other text (queries, the old text of a row being replaced or deleted) goes to the
// original tokenizer. Tables opened on conn before the call keep the original.
Status PreferPreparedTokens(Conn& conn, const std::string& name);

// While alive, tokens stand ready for the next document tokenizing of exactly text on
// this thread. One at a time per thread; text and tokens must outlive it.
class PreparedTokens {
 public:
  PreparedTokens(std::string_view text, const FtsTokens& tokens);
  ~PreparedTokens();
  PreparedTokens(const PreparedTokens&) = delete;
  PreparedTokens& operator=(const PreparedTokens&) = delete;
  // Whether a table took the tokens in place of tokenizing the text.
  bool Taken() const { return taken_; }

 private:
  friend struct PreparedReplay;
  std::string_view text_;
  const FtsTokens* tokens_;
  PreparedTokens* outer_;
  bool taken_ = false;
};

// Registers on conn the auxiliary full-text function name(table): the phrase instances
// of the current row, as FTS5's own snippet function sees them, in one blob of
// little-endian 32-bit triples (phrase, column, token offset) in FTS5's order. They come
// from the index's position lists, so no row's text is read for them.
Status CreateInstancesFunction(Conn& conn, const std::string& name);

// One phrase instance of that function's value.
struct FtsInstanceRow {
  int64_t phrase = 0;
  int64_t column = 0;
  int64_t offset = 0;
};
// The instances in a value of that function, in its order.
std::vector<FtsInstanceRow> InstancesOf(std::span<const std::byte> blob);

}  // namespace zar::base::sqlite
