// Body snippets of search hits computed here, giving exactly what SQLite's FTS5
// `snippet(files_fts, 0, '', '', ellipsis, tokens)` gives, in one pass over the body
// instead of its two: from byte masks for ASCII text, through the body table's own
// tokenizer for the rest; or, where the index keeps a body's marks (where its tokens
// lie), from the text around FTS5's instances alone. Safe from any thread that owns
// the tokenizer it passes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zar::base::sqlite {
class FtsTokenizer;
}

namespace zar::files {

// A body's snippet: whether the body holds every term (as the body query requires),
// and the excerpt when it does.
struct BodySnippet {
  bool Matched = false;
  std::string Text;
};

// The snippet of body for terms (from FoldedQueryTerms), with no highlight markers; none
// when body holds a byte outside ASCII, whose tokens only FTS5's tokenizer can tell.
std::optional<BodySnippet> AsciiSnippet(std::string_view body, std::span<const std::string> terms, int tokens,
                                        std::string_view ellipsis);

// The terms of the body query of text as the body table's tokenizer tok folds them (one
// token per word), or none when a word makes several tokens or repeats.
std::optional<std::vector<std::string>> FoldedQueryTerms(const base::sqlite::FtsTokenizer& tok, std::string_view text);

// The snippet of any body for terms (from FoldedQueryTerms) in one pass: stretches of
// ASCII (and no-break spaces) as AsciiSnippet cuts them, the spans holding other bytes
// by tok; none when tok reports a failure or tokens sharing a position.
std::optional<BodySnippet> TokenizedSnippet(const base::sqlite::FtsTokenizer& tok, std::string_view body,
                                            std::span<const std::string> terms, int tokens,
                                            std::string_view ellipsis);

// Where a body's tokens lie, kept beside its text so that a snippet reads only the
// text around its instances: every 64th token's first byte and the last sentence start
// at or before it, as the body table's tokenizer tok cuts body (tok may be null for an
// ASCII body). None when the body cannot be cut so.
std::optional<std::string> BodyMarks(const base::sqlite::FtsTokenizer* tok, std::string_view body);

// One phrase instance in a body as FTS5 reports it: the phrase's index among the query's
// and the token's position.
struct FtsInstance {
  int64_t phrase = 0;
  int64_t pos = 0;
};

// The snippet TokenizedSnippet gives, from the body's marks (BodyMarks) and FTS5's
// instances of terms in it, reading only the text around them through read(offset, size,
// out). None when the marks do not fit the text read (the body changed since) or when
// reading most of the body would cost more than the pass over all of it.
std::optional<BodySnippet> MarkedSnippet(const base::sqlite::FtsTokenizer* tok, std::string_view marks,
                                         size_t body_bytes, std::span<const FtsInstance> inst,
                                         std::span<const std::string> terms, int tokens, std::string_view ellipsis,
                                         const std::function<bool(size_t, size_t, std::string&)>& read);

}  // namespace zar::files
