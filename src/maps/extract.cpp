#include "maps/extract.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "maps/archive.h"

namespace zar::maps {
namespace {

// A decimal or exponent number filling the whole text.
Result<double> parseNumber(std::string_view s) {
  std::string text(s);
  if (text.empty() || text.find_first_of(" \t\n\r\f\v") != std::string::npos)
    return Fail(Errorf("parsing \"%s\": invalid syntax", text));
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return Fail(Errorf("parsing \"%s\": invalid syntax", text));
  if (errno == ERANGE && (v > 1 || v < -1)) return Fail(Errorf("parsing \"%s\": value out of range", text));
  return v;
}

}  // namespace

Result<bbox> parseBBox(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return bbox{};
  auto parts = base::Split(text, ",");
  if (parts.size() != 4) return Fail(ErrBBoxShape);
  double v[4];
  for (size_t i = 0; i < 4; ++i) {
    auto n = parseNumber(base::TrimSpace(parts[i]));
    if (!n) return Fail(Wrap(n.error(), "maps: bbox"));
    v[i] = *n;
  }
  return bbox{true, v[0], v[1], v[2], v[3]};
}

bool tileInBBox(uint64_t id, double west, double south, double east, double north) {
  auto [z, x, y] = idToZxy(id);
  auto t = tileBounds(z, x, y);
  return east > t.West && west < t.East && north > t.South && south < t.North;
}

}  // namespace zar::maps
