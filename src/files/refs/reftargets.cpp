#include "files/refs/reftargets.h"

#include "base/strings.h"
#include "files/index/paths.h"

namespace zar::files {

namespace {

constexpr std::string_view kRefHome = "home";

bool IsStored(std::string_view p) { return !p.empty() && p[0] == '@'; }

}  // namespace

std::vector<std::string> RefLookupTargets(std::string_view path) {
  std::string clean = MustSlash(base::TrimSpace(path));
  if (clean.empty()) return {};
  auto stored = PersistZarPath(clean);
  if (!stored) return {clean};
  std::vector<std::string> forms{*stored};
  // Older rows may hold a home path in its bare form.
  if (auto parsed = ParseZarPath(*stored); parsed && parsed->Volume == kRefHome && !parsed->Rel.empty()) {
    forms.push_back(parsed->Rel);
  }
  return forms;
}

std::string RewriteStoredRefTarget(std::string_view target, std::string_view from, std::string_view to) {
  std::string clean = MustSlash(base::TrimSpace(target));
  std::string old_path = MustSlash(from);
  std::string new_path = MustSlash(to);
  if (old_path.empty() || clean.empty()) return clean;

  if (!IsStored(clean)) {
    std::string moved = RewritePath(clean, old_path, new_path);
    return IsStored(moved) ? moved : FormatZarPath(kRefHome, moved);
  }
  auto parsed = ParseZarPath(clean);
  if (!parsed) return clean;
  if (parsed->Volume == kRefHome) {
    std::string moved = RewritePath(parsed->Rel, old_path, new_path);
    if (moved == parsed->Rel) return clean;
    return IsStored(moved) ? moved : FormatZarPath(kRefHome, moved);
  }
  std::string moved = RewritePath(clean, old_path, new_path);
  if (moved != clean && !IsStored(moved)) return FormatZarPath(kRefHome, moved);
  return moved;
}

}  // namespace zar::files
