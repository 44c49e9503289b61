// Package-private `zar grab`: validate a web collection definition without any network
// request, or run it on this thread with its progress on standard error, Ctrl-C
// cancelling it. The words are checked before a project is looked for, and the engine
// is closed on every way out.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace zar::cli {

struct Invocation;

int cmdGrab(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runGrab(const Invocation& inv);

}  // namespace zar::cli
