#include "hub/roompaths.h"

#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace zar::hub {

namespace {

constexpr std::string_view kReservedName = ".zevarizov";

// True when some '/'-separated segment of path (backslashes counted as '/', nothing
// cleaned) ends with the reserved name, the name itself included.
bool namesReserved(std::string_view path) {
  for (const std::string& seg : base::Split(base::ToSlash(path), "/")) {
    if (std::string_view(seg).ends_with(kReservedName)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> NormalizeRoomPath(std::string_view p) {
  if (base::TrimUnicodeSpace(p).empty() || p.find('\0') != std::string_view::npos) {
    return Fail("multiplayer: changeset path is empty or contains NUL");
  }
  const std::string slashed = base::ToSlash(p);
  if (base::IsAbs(slashed)) return Fail(Errorf("multiplayer: changeset path %q must be relative", p));
  std::string cleaned = base::Clean(slashed);
  if (cleaned == "." || cleaned.empty()) return Fail("multiplayer: changeset path is empty");
  if (cleaned == ".." || cleaned.starts_with("../")) {
    return Fail(Errorf("multiplayer: changeset path %q escapes the room", p));
  }
  return cleaned;
}

Status ValidateChangesetPaths(const std::vector<Operation>& operations) {
  for (const Operation& op : operations) {
    ZAR_CHECK(NormalizeRoomPath(op.Path));
    if (!base::TrimUnicodeSpace(op.From).empty()) {
      if (auto from = NormalizeRoomPath(op.From); !from) {
        return Fail(Errorf("multiplayer: rename source: %w", from.error()));
      }
      if (namesReserved(op.From)) {
        return Fail(Errorf("multiplayer: changeset cannot name .zevarizov (path %q)", op.From));
      }
    }
    if (namesReserved(op.Path)) return Fail(Errorf("multiplayer: changeset cannot name .zevarizov (path %q)", op.Path));
  }
  return {};
}

}  // namespace zar::hub
