// Package-private tree commands: `cp`, `mv`, `mkdir` and `create` change the project
// tree through the engine's moves room, so a shell change takes the same road as one
// made in the browser. Every path word is a project path brought to canonical form;
// cp, mv and create have no flags. Word checks run before the engine opens (the
// destination check of cp and mv after), and the engine is closed on every way out.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "base/error.h"

namespace zar::app {
class Engine;
}

namespace zar::cli {

struct Invocation;

int cmdCp(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdMv(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdMkdir(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdCreate(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runCp(const Invocation& inv);
int runMv(const Invocation& inv);
int runMkdir(const Invocation& inv);
int runCreate(const Invocation& inv);

// Makes every missing folder of the canonical path, one element at a time; folders
// that already exist are no error. The empty path (the root) is refused.
Status mkdirParents(app::Engine& engine, const std::string& path);

}  // namespace zar::cli
