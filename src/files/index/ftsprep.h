// The full-text rows of one record made ahead, on the thread that inspected it: the
// body and its marks, the name and path text, and the tokens of both as the tables'
// tokenizers give them. The one writer of the index then only stores them, and a table
// cuts nothing itself for a text that comes with its tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/fts5tokens.h"
#include "files/index/record.h"

namespace zar::files {

struct PreparedFTS {
  // The body is the record's own index text as it is (most are), not copied here.
  bool body_is_index_text = false;
  std::string body;
  std::optional<std::string> marks;  // none where the body has none (empty, or unmarkable)
  std::string path_text;
  // Empty where this thread had no tokenizer to give them; the table then cuts the text.
  base::sqlite::FtsTokens body_tokens;
  base::sqlite::FtsTokens path_tokens;

  std::string_view Body(const Record& rec) const {
    return body_is_index_text ? std::string_view(rec.IndexText) : std::string_view(body);
  }
  // Memory held beside the record.
  size_t Bytes() const {
    return body.size() + (marks ? marks->size() : 0) + path_text.size() + body_tokens.Bytes() + path_tokens.Bytes();
  }
};

// What an upsert of rec writes into the body and path tables, made on the calling
// thread (each thread keeps tokenizers of its own for it).
PreparedFTS PrepareFTS(const Record& rec);

}  // namespace zar::files
