// A digest of everything a folder holds (names, kinds, link texts and file bytes), for
// the tests that prove an operation left a folder exactly as it was.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <string>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/pathutil.h"

namespace zar::testing {

// The same text for two folders that hold the same; "" for a folder that is not there.
inline std::string TreeDigest(const std::string& given) {
  // The walk names what it finds in clean form.
  const std::string root = base::Clean(given);
  if (!base::Exists(root)) return "";
  base::Sha256 sha;
  base::Walk(root, [&](const std::string& path, const base::DirEntry& entry, const Error* err) {
    std::string line = path.substr(root.size()) + "|" + std::to_string(static_cast<int>(entry.type));
    if (err != nullptr) line += "|error";
    if (entry.type == base::FileType::Symlink) {
      char buf[PATH_MAX];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      if (n > 0) line += "|" + std::string(buf, static_cast<size_t>(n));
    } else if (entry.type == base::FileType::Regular) {
      auto bytes = base::ReadFileLimited(path, size_t{1} << 30);
      line += "|" + (bytes ? base::Sha256Hex(*bytes) : std::string("unreadable"));
    }
    sha.Update(line + "\n");
    return base::WalkAction::Continue;
  });
  return sha.FinalHex();
}

}  // namespace zar::testing
