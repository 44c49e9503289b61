#include "maps/places.h"

#include "base/unicode.h"

namespace zar::maps {

std::string foldASCII(std::string_view text) {
  // The three letters have no decomposition, so replacing them after the marks are
  // gone gives what replacing them on the way would.
  std::string marks_gone = base::StripMarks(base::ToLowerString(text));
  std::string out;
  out.reserve(marks_gone.size());
  for (size_t i = 0; i < marks_gone.size(); i++) {
    std::string_view rest = std::string_view(marks_gone).substr(i);
    if (rest.starts_with("\u00df")) {
      out += "ss";
    } else if (rest.starts_with("\u00e6")) {
      out += "ae";
    } else if (rest.starts_with("\u00f8")) {
      out += "o";
    } else {
      out.push_back(marks_gone[i]);
      continue;
    }
    i++;  // each of the three is two bytes long
  }
  return out;
}

std::string slugPlace(std::string_view text) {
  constexpr size_t kMaxSlug = 48;
  std::string folded = foldASCII(text);
  std::string out;
  for (char c : folded) {
    if (out.size() >= kMaxSlug) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace zar::maps
