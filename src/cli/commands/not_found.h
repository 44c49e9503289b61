// Package-private: the project path a bare "file not found" was about. Engine calls that
// take several paths answer the sentinel alone; the commands name the path it was, and
// point a user typing from a sub-folder at the path from the project root.
#pragma once

#include <span>
#include <string>

#include "app/engine.h"
#include "base/error.h"

namespace zar::cli {

// e itself unless it is the bare "file not found": then "file not found: PATH" for the
// first of paths that does not exist (identity kept), with the hint of rootHint.
Error namedNotFound(app::Engine& engine, const Error& e, std::span<const std::string> paths);

// For a path missing from the project root while the working directory is a sub-folder
// of it where the path does exist: " (paths are relative to the project root; did you
// mean D/PATH?)"; otherwise empty.
std::string rootHint(app::Engine& engine, const std::string& path);

}  // namespace zar::cli
