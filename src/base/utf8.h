// UTF-8 decoding and encoding with Go's rules: an invalid byte decodes as
// U+FFFD with width 1, surrogates and overlong forms are invalid. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zar::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// One decoded code point and how many bytes it took (at least 1 for non-empty input).
struct Rune {
  char32_t cp;
  size_t width;
};

// Decodes the code point at the start of s; invalid input gives {kRuneError, 1}.
Rune DecodeRune(std::string_view s);
// Appends the UTF-8 form of cp; invalid code points are written as U+FFFD.
void AppendRune(std::string& out, char32_t cp);
// True when s is entirely valid UTF-8.
bool ValidUtf8(std::string_view s);
// s with every invalid byte sequence replaced by U+FFFD (one per bad byte, as Go's decoder reads them).
std::string RepairUtf8(std::string_view s);
// The number of code points of s, an invalid byte counting as one (Go's utf8.RuneCountInString).
size_t RuneCount(std::string_view s);

}  // namespace zar::base
