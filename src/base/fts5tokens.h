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
  struct State;
  explicit FtsTokenizer(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;  // never null outside a moved-from object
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
