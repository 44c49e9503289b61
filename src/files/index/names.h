// Write targets and names of new entries: proofs, made on the disk with symbolic
// links of the root and parent resolved, that a write lands inside its volume, and
// the portable rule for new file and folder names (kept strict because projects are
// shared with Windows users). Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "files/index/errors.h"

namespace zar::files {

// The write target of rel in the volume at root: the resolved parent joined with the
// last element (which itself is not resolved). Never creates anything.
Result<std::string> WritableZarPath(std::string_view root, std::string_view volume, std::string_view rel);
// WritableZarPath for the home volume of the project folder root.
Result<std::string> WritablePath(std::string_view root, std::string_view rel);
// The existing folder rel of the home volume with links resolved.
Result<std::string> WritableDir(std::string_view root, std::string_view rel);
// The folder rel below root with links resolved, creating missing folders (0755).
Result<std::string> EnsureWritableDir(std::string_view root, std::string_view rel);
// Where abs lies once every symbolic link on the way is followed: its real path, or for
// an entry not there yet the real path of its deepest existing ancestor joined with the
// rest (a dangling link counts as the path it names). ErrReservedPath when that lies in
// reserved (a folder with links resolved; empty for none), ErrPathEscapes when it lies
// outside real_root (the volume folder with links resolved). When the volume folder
// itself is missing nothing can be reached through it, and abs comes back as given.
Result<std::string> ConfineToVolume(std::string_view real_root, std::string_view reserved, std::string_view abs);
// ConfineToVolume for the entry abs itself rather than what it leads to: the folders
// above it are followed and confined, its own last element is kept as named (a link
// stays the link). The entry may still not be reserved itself. Its path on disk.
Result<std::string> ConfineEntryToVolume(std::string_view real_root, std::string_view reserved,
                                         std::string_view abs);
// No error when name (one element, no separators) is usable on every platform;
// otherwise ErrUnusableName wrapped with the reason.
Status ValidName(std::string_view name);
// True for a reserved Windows device name (CON, nul.txt, COM1, lpt9.log...).
bool windowsDevice(std::string_view name);

}  // namespace zar::files
