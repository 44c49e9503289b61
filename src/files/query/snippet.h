// Body snippets of search hits computed here, giving exactly what SQLite's FTS5
// `snippet(files_fts, 0, '', '', ellipsis, tokens)` gives, in one pass over the body
// instead of its two: from byte masks for ASCII text, through the body table's own
// tokenizer for the rest. Safe from any thread that owns the tokenizer it passes.
#pragma once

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

}  // namespace zar::files
