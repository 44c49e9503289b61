// Package-private `zar host`: the host report (desktop applications and helper modules
// this machine offers the project), opening a project path in one of them, and showing
// a path in the file manager. Usage faults never open the project; the engine is closed
// on every way out.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace zar::cli {

struct Invocation;

int cmdHost(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runHost(const Invocation& inv);

}  // namespace zar::cli
