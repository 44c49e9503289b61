// Package-private shell completion: the hook scripts of `zar completion` and the
// candidates printed for COMP_LINE. Stateless; the candidates depend only on the
// project of the working directory (feature switches and document type ids).
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zar::cli {

struct Invocation;

// The completion command: prints the hook script of the shell named by args[0].
int cmdCompletion(std::ostream& out, std::ostream& err, std::string_view program, std::span<const std::string> args);
// The dispatch entry.
int runCompletion(const Invocation& inv);
// Writes the bash, zsh or fish hook that calls program back with COMP_LINE set.
Status writeCompletionScript(std::ostream& out, std::string_view shell, std::string_view program);
// text in single quotes with backslash and quote escaped, as fish reads it.
std::string fishQuote(std::string_view text);
// With COMP_LINE set and not empty: prints its candidates on out and returns true.
bool completeFromEnv(std::ostream& out);
// Prints the candidates for the word under completion at the end of line, one per line.
void completeTo(std::ostream& out, std::string_view line);
// The options offered behind a command word; "--help" alone for any other word.
std::span<const std::string_view> flagsFor(std::string_view word);
// Prints every candidate that begins with prefix, in order, one per line.
void writeMatches(std::ostream& out, std::string_view prefix, std::span<const std::string_view> candidates);
// The document type ids of the working directory's project, else the built-in ids.
std::vector<std::string> completeTypeIDs();

}  // namespace zar::cli
