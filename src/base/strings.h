// Small text helpers shared by every package: Go-style quoting and ASCII-only
// operations whose results must not depend on the locale. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zar::base {

// Go's strconv.Quote: double quotes, backslash escapes, \x for invalid bytes,
// \u/\U for code points that are not printable.
std::string Quote(std::string_view s);
// True for code points Go counts as printable (letters, marks, numbers, punctuation, symbols, ASCII space).
bool IsPrint(char32_t cp);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// ASCII letters only; other bytes are kept.
std::string ToLowerAscii(std::string_view s);
// Case-insensitive ASCII equality.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);

// A decimal integer in 64 bits: an optional sign, then digits only (no space, no other
// base); nothing when s is anything else or out of range.
std::optional<int64_t> ParseInt64(std::string_view s);
// Splits at every sep; an empty s gives one empty element, as Go's strings.Split.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace zar::base
