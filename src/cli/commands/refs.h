// Package-private `zar refs`: the references that point at one path, the broken
// references of a scope, and the repair of one reference in its source document.
// Engine errors and JSON write failures are printed bare, without "zar: "; usage lines,
// unknown flags and the failure to open the project carry it. Word checks run before
// the engine opens, and the engine is closed on every way out.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace zar::cli {

struct Invocation;

int cmdRefs(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdRefsCheck(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdRefsRepair(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runRefs(const Invocation& inv);

}  // namespace zar::cli
