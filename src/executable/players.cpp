#include "executable/players.h"

#include <algorithm>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"

namespace zar::executable {

bool PlayerIDValid(std::string_view id) {
  id = base::TrimSpace(id);
  if (id.empty() || id.size() > 64 || id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

std::string PlayerDir(std::string_view project_root, std::string_view player_id) {
  return base::Join(project_root, "_zar", "players", player_id);
}

std::vector<std::string> PlayerDumpMissing(std::string_view project_root, std::string_view player_id,
                                           const std::vector<std::string>& files, int64_t max_files,
                                           int64_t max_bytes) {
  const std::vector<std::string> missing{"player:" + std::string(player_id)};
  if (files.empty()) return missing;
  if (max_files > 0 && static_cast<int64_t>(files.size()) > max_files) return missing;
  const std::string dir = PlayerDir(project_root, player_id);
  for (const std::string& file : files) {
    std::string clean = base::Clean(base::ToSlash(file));
    if (clean == "." || base::HasPrefix(clean, "..")) return missing;
    auto info = base::Stat(base::Join(dir, clean));
    if (!info || !info->IsRegular() || info->size == 0 || (max_bytes > 0 && info->size > max_bytes)) {
      return missing;
    }
  }
  return {};
}

}  // namespace zar::executable
