// Which vector index serves a folder, and the folder of a file: the textual rules the
// similar-file searches and the engine's meaning search choose an index by.
#pragma once

#include <string>
#include <string_view>

namespace zar::app {

// Whether an index over root serves folder: the empty root serves every folder, else
// the folder is the root or lies below it. Purely textual on the slash forms: a root
// in volume form does not serve the same folder written bare, nor the reverse.
bool coversFolder(std::string_view root, std::string_view folder);
// Whether path is folder or lies below it, both taken as written; the empty folder
// holds everything.
bool atOrBelow(std::string_view folder, std::string_view path);
// The folder of path (slash form): everything before its last "/", "" without one.
std::string parentDirRel(std::string_view path);

}  // namespace zar::app
