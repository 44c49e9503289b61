#include "plugincontract/manifest/versions.h"

#include <charconv>
#include <limits>

#include "base/strings.h"

namespace zar::plugincontract::manifest {

namespace {

// The core was cut at the first "-" or "+", so a part is either all digits or unreadable.
int64_t versionPart(std::string_view part) {
  if (part.empty()) return 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
  }
  int64_t v = 0;
  if (std::from_chars(part.data(), part.data() + part.size(), v).ec == std::errc::result_out_of_range) {
    return std::numeric_limits<int64_t>::max();
  }
  return v;
}

}  // namespace

std::array<int64_t, 3> parseSemver(std::string_view version) {
  std::string_view core = base::TrimSpace(version);
  core = core.substr(0, core.find_first_of("-+"));
  std::array<int64_t, 3> parts{0, 0, 0};
  size_t i = 0;
  while (i < parts.size()) {
    size_t dot = core.find('.');
    parts[i++] = versionPart(core.substr(0, dot));
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return parts;
}

int compareSemver(std::string_view a, std::string_view b) {
  auto pa = parseSemver(a);
  auto pb = parseSemver(b);
  for (size_t i = 0; i < pa.size(); ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

bool StateSchemaCompatible(const StateSchemaVersion& stored, const StateSchemaVersion& next) {
  if (stored.Writer.empty() || next.Writer.empty()) return true;
  if (!next.ReaderMin.empty() && compareSemver(stored.Writer, next.ReaderMin) < 0) return false;
  if (!next.ReaderMax.empty() && compareSemver(stored.Writer, next.ReaderMax) > 0) return false;
  return true;
}

}  // namespace zar::plugincontract::manifest
