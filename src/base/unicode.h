// Unicode character properties and case mapping with the answers Go's unicode
// and strings packages give (categories, White_Space, simple case mapping and
// folding), plus canonical decomposition. Tables come from utf8proc. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace zar::base {

// Category L (Lu, Ll, Lt, Lm, Lo).
bool IsLetter(char32_t cp);
// Category N (Nd, Nl, No).
bool IsNumber(char32_t cp);
// Category Nd only.
bool IsDigit(char32_t cp);
// The White_Space property as Go's unicode.IsSpace reads it (includes U+0085, U+00A0, U+2028, U+2029).
bool IsSpace(char32_t cp);
// Category Lu (not Lt, not Other_Uppercase), as Go.
bool IsUpper(char32_t cp);
// Category Ll, as Go.
bool IsLower(char32_t cp);
// Category Lt.
bool IsTitle(char32_t cp);
// Category P (Pc, Pd, Ps, Pe, Pi, Pf, Po).
bool IsPunct(char32_t cp);
// Category M (Mn, Mc, Me).
bool IsMark(char32_t cp);

// Simple (one-to-one) lower-case mapping; code points without one map to themselves.
char32_t ToLower(char32_t cp);
// Simple upper-case mapping.
char32_t ToUpper(char32_t cp);
// The simple case folding of cp (CaseFolding.txt C and S entries): two code points
// fold equal exactly when Go's unicode.SimpleFold puts them in the same orbit.
char32_t SimpleCaseFold(char32_t cp);

// Go's strings.ToLower: every rune lower-cased by the simple mapping; an invalid byte becomes U+FFFD.
std::string ToLowerString(std::string_view s);
// Go's strings.ToUpper, same rules.
std::string ToUpperString(std::string_view s);
// s without Unicode white space (IsSpace) at either end, as Go's strings.TrimSpace;
// an invalid byte is never white space.
std::string_view TrimUnicodeSpace(std::string_view s);
// Go's strings.EqualFold: equal under simple case folding (so "ß" != "ss", "K" (Kelvin) == "k").
// Invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// Canonical decomposition (NFD). Invalid bytes are replaced by U+FFFD first.
std::string Nfd(std::string_view s);
// Canonical composition (NFC). Invalid bytes are replaced by U+FFFD first.
std::string Nfc(std::string_view s);
// NFD with every non-spacing mark (Mn) removed: "Crème brûlée" -> "Creme brulee".
std::string StripMarks(std::string_view s);

}  // namespace zar::base
