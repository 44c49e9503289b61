#include "executable/player_slot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "executable/jail.h"

namespace zar::executable {

bool PlayerIDValid(std::string_view id) {
  id = base::TrimSpace(id);
  if (id.empty() || id.size() > 64 || id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

std::string PlayerRelDir(std::string_view player_id) { return base::Clean(base::Join("_zar", "players", player_id)); }

std::string PlayerDir(std::string_view project_root, std::string_view player_id) {
  return base::Join(project_root, "_zar", "players", player_id);
}

Result<std::string> JailPlayerFile(std::string_view project_root, std::string_view player_id, std::string_view rel) {
  if (!PlayerIDValid(player_id)) return Fail(ErrArtifactEscapes);
  return JailRole(PlayerDir(project_root, player_id), rel);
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

Result<std::string> hashFileUnbounded(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  base::Sha256 h;
  std::string buf(256 << 10, '\0');
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return h.FinalRaw();
}

std::string PlayerDumpRevision(std::string_view project_root, std::string_view player_id,
                               const std::vector<std::string>& files, int64_t max_files, int64_t max_bytes,
                               std::string_view salt) {
  if (salt.empty()) return {};
  if (!PlayerDumpMissing(project_root, player_id, files, max_files, max_bytes).empty()) return {};
  std::string msg(base::TrimSpace(player_id));
  for (const std::string& file : files) {
    auto path = JailPlayerFile(project_root, player_id, file);
    if (!path) return {};
    auto digest = hashFileUnbounded(*path);
    if (!digest) return {};
    msg.push_back('\0');
    msg += base::TrimSpace(base::ToSlash(file));
    msg += *digest;
  }
  return base::HmacSha256Hex(salt, msg);
}

OperatorPlayerRuntime ParseOperatorPlayerRuntimePath(std::string_view url_path) {
  std::string_view p = base::TrimSpace(url_path);
  if (p.size() <= kOperatorPlayerRuntimePrefix.size() || !base::HasPrefix(p, kOperatorPlayerRuntimePrefix)) return {};
  std::string_view tail = p.substr(kOperatorPlayerRuntimePrefix.size());
  std::string_view id = tail, rest;
  if (size_t slash = tail.find('/'); slash != std::string_view::npos) {
    id = tail.substr(0, slash);
    rest = tail.substr(slash + 1);
  }
  if (!PlayerIDValid(id)) return {};
  return {std::string(id), std::string(rest), true};
}

std::string OperatorPlayerRuntimePrefix(std::string_view player_id) {
  return std::string(kOperatorPlayerRuntimePrefix) + std::string(player_id) + "/";
}

bool OperatorPlayerRuntimePath(std::string_view url_path) { return ParseOperatorPlayerRuntimePath(url_path).OK; }

}  // namespace zar::executable
