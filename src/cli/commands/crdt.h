// Package-private `zar crdt`: merge two divergent note replicas against their ancestor,
// and open, splice and commit a note through the project's CRDT engine. The words are
// checked first; the subcommand and its word count only once the engine is open, which
// is closed on every way out.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace zar::cli {

struct Invocation;

int cmdCrdt(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runCrdt(const Invocation& inv);

}  // namespace zar::cli
