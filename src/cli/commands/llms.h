// Package-private `zar llms`: the project guide for language-model agents, the same
// text the server serves as /llms.txt. Word checks run before the engine opens, and
// the engine is closed on every way out.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace zar::cli {

struct Invocation;

int cmdLlms(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runLlms(const Invocation& inv);

}  // namespace zar::cli
