#include "files/index/internal.h"

#include "base/unicode.h"
#include "base/utf8.h"

namespace zar::files {

std::string lowerExt(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') {
      std::string_view ext = name.substr(i - 1);
      // Table extensions are ASCII, so the common ASCII case skips the Unicode mapper.
      bool ascii = true;
      for (unsigned char b : ext) ascii = ascii && b < 0x80;
      if (!ascii) return base::ToLowerString(ext);
      std::string out(ext);
      for (char& b : out)
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + ('a' - 'A'));
      return out;
    }
  }
  return {};
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    if (!base::IsSpace(r.cp) || (r.cp == base::kRuneError && r.width == 1)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point (at most four bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    base::Rune r = base::DecodeRune(s.substr(start));
    if (r.width != s.size() - start) r = {base::kRuneError, 1};
    if (!base::IsSpace(r.cp) || r.cp == base::kRuneError) break;
    s.remove_suffix(r.width);
  }
  return s;
}

}  // namespace zar::files
