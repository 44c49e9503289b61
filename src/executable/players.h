// Operator player slots: the folder under `_zar/players/` where an operator installs the
// files of a player that a plugin names but does not ship, which player ids are valid,
// and whether a slot holds everything its checklist asks for. Only reads the file
// system; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zar::executable {

// After trimming, 1 to 64 bytes: a lower-case letter a-z, then a-z, 0-9, ".", "_" or "-".
bool PlayerIDValid(std::string_view id);

// The absolute slot folder of the id below the project root (the id is not checked).
std::string PlayerDir(std::string_view project_root, std::string_view player_id);

// Empty when the slot holds every checklist file as a non-empty regular file (links
// followed) of at most max_bytes (when positive); otherwise the one marker "player:"
// and the id. An empty checklist, more files than a positive max_files, and a file name
// that is "." or begins with ".." after cleaning are missing too.
std::vector<std::string> PlayerDumpMissing(std::string_view project_root, std::string_view player_id,
                                           const std::vector<std::string>& files, int64_t max_files,
                                           int64_t max_bytes);

}  // namespace zar::executable
