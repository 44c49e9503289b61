#include "base/unicode.h"

#include <utf8proc.h>

#include <cstdlib>

#include "base/utf8.h"

namespace zar::base {

namespace {

utf8proc_category_t category(char32_t cp) {
  if (cp > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s.substr(i));
    AppendRune(out, f(r.cp));
    i += r.width;
  }
  return out;
}

// utf8proc refuses invalid UTF-8 as a whole; repairing first keeps the valid text.
std::string utf8procMap(std::string_view s, utf8proc_option_t options) {
  if (s.empty()) return {};
  std::string valid = RepairUtf8(s);
  utf8proc_uint8_t* dst = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &dst, options);
  if (n < 0) {
    // Only memory exhaustion is left once the input is valid UTF-8.
    std::free(dst);
    return valid;
  }
  std::string out(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  std::free(dst);
  return out;
}

}  // namespace

bool IsLetter(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool IsNumber(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool IsDigit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return category(cp) == UTF8PROC_CATEGORY_ND;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool IsUpper(char32_t cp) { return category(cp) == UTF8PROC_CATEGORY_LU; }
bool IsLower(char32_t cp) { return category(cp) == UTF8PROC_CATEGORY_LL; }
bool IsTitle(char32_t cp) { return category(cp) == UTF8PROC_CATEGORY_LT; }

bool IsPunct(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

bool IsMark(char32_t cp) {
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

char32_t ToLower(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t ToUpper(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
  // utf8proc maps ß to ẞ, which UnicodeData (and so Go) does not: ß has no simple upper case.
  if (cp > 0x10FFFF || cp == 0xDF) return cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

char32_t SimpleCaseFold(char32_t cp) {
  if (cp < 0x80) return ToLower(cp);
  if (cp > 0x10FFFF) return cp;
  // utf8proc only carries the full folding (C + F). Where that is a single code
  // point it is also the simple one; where F expands, the S entry (if any) is the
  // simple lower-case mapping, except U+0130 whose only simple folding is Turkic.
  utf8proc_int32_t buf[4];
  utf8proc_int32_t last_boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 4,
                                               UTF8PROC_CASEFOLD, &last_boundclass);
  if (n == 1) return static_cast<char32_t>(buf[0]);
  if (cp == 0x130) return cp;
  return ToLower(cp);
}

std::string ToLowerString(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  return mapRunes(s, ToLower);
}

std::string ToUpperString(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  return mapRunes(s, ToUpper);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
    if (x < 0x80 && y < 0x80) {
      if (x != y && ToLower(x) != ToLower(y)) return false;
      ++i, ++j;
      continue;
    }
    Rune ra = DecodeRune(a.substr(i)), rb = DecodeRune(b.substr(j));
    if (ra.cp != rb.cp && SimpleCaseFold(ra.cp) != SimpleCaseFold(rb.cp)) return false;
    i += ra.width, j += rb.width;
  }
  return i == a.size() && j == b.size();
}

std::string Nfd(std::string_view s) {
  return utf8procMap(s, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
}

std::string Nfc(std::string_view s) {
  return utf8procMap(s, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
}

std::string StripMarks(std::string_view s) {
  std::string d = Nfd(s);
  std::string out;
  out.reserve(d.size());
  size_t i = 0;
  while (i < d.size()) {
    Rune r = DecodeRune(std::string_view(d).substr(i));
    if (category(r.cp) != UTF8PROC_CATEGORY_MN) out.append(d, i, r.width);
    i += r.width;
  }
  return out;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpace(r.cp)) break;
    s.remove_prefix(r.width);
  }
  // From the end, so a long text costs only what is trimmed.
  while (!s.empty()) {
    // The last code point starts at most three bytes before the last byte.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Rune r = DecodeRune(s.substr(start));
    if (r.width != s.size() - start || !IsSpace(r.cp)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

}  // namespace zar::base
