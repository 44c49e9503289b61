// Package-private `zar agent`: `agent prepare` assembles the work package of one folder
// and prints its prompt or, with --json, the whole package. Word checks run before the
// engine opens, and the engine is closed on every way out.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace zar::cli {

struct Invocation;

int cmdAgent(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdAgentPrepare(std::ostream& out, std::ostream& err, const std::string& root,
                    std::span<const std::string> args);
int runAgent(const Invocation& inv);

}  // namespace zar::cli
