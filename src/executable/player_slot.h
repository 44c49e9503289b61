// Operator player slots: the folder under `_zar/players/` where an operator installs the
// files of a player that a plugin names but does not ship, which player ids are valid,
// whether a slot holds everything its checklist asks for, the keyed revision of a
// complete slot, and how a runtime URL path names a player. Keeps no state; only reads
// the file system; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zar::executable {

inline constexpr std::string_view kOperatorPlayerRuntimePrefix = "/runtime/players/";

// After trimming, 1 to 64 bytes: a lower-case letter a-z, then a-z, 0-9, ".", "_" or "-".
bool PlayerIDValid(std::string_view id);

// The slot folder relative to the project root, with forward slashes (the id is not
// checked).
std::string PlayerRelDir(std::string_view player_id);
// The absolute slot folder of the id below the project root (the id is not checked).
std::string PlayerDir(std::string_view project_root, std::string_view player_id);

// The resolved absolute path of rel inside the slot, through JailRole; an invalid id is
// ErrArtifactEscapes before anything is looked up.
Result<std::string> JailPlayerFile(std::string_view project_root, std::string_view player_id, std::string_view rel);

// Empty when the slot holds every checklist file as a non-empty regular file (links
// followed) of at most max_bytes (when positive); otherwise the one marker "player:"
// and the id as given. An empty checklist, more files than a positive max_files, and a
// file name that is "." or begins with ".." after cleaning are missing too.
std::vector<std::string> PlayerDumpMissing(std::string_view project_root, std::string_view player_id,
                                           const std::vector<std::string>& files, int64_t max_files,
                                           int64_t max_bytes);

// The keyed revision of a complete slot: lower-case hex of an HMAC-SHA-256 keyed by the
// artifacts salt over the trimmed id and, per checklist file in order, a zero byte, its
// path ('\' read as '/', trimmed) and the SHA-256 of its content. Empty for a missing
// slot, a file that cannot be read, and an empty salt: no key is built into the program,
// so a revision never lets anyone without the process's salt confirm a slot's files.
std::string PlayerDumpRevision(std::string_view project_root, std::string_view player_id,
                               const std::vector<std::string>& files, int64_t max_files, int64_t max_bytes,
                               std::string_view salt);

// The 32 raw bytes of the SHA-256 of the whole file.
Result<std::string> hashFileUnbounded(const std::string& path);

struct OperatorPlayerRuntime {
  std::string ID;    // as written in the path (untrimmed)
  std::string Rest;  // what follows "<id>/", possibly empty
  bool OK = false;   // the path names a player
};

// The player a "/runtime/players/<id>/<rest>" path names.
OperatorPlayerRuntime ParseOperatorPlayerRuntimePath(std::string_view url_path);
// "/runtime/players/<id>/".
std::string OperatorPlayerRuntimePrefix(std::string_view player_id);
// Whether the path names a player (the server picks the runtime content policy by it).
bool OperatorPlayerRuntimePath(std::string_view url_path);

}  // namespace zar::executable
