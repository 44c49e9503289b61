// Package-private help texts: the general help with its summary table and the usage
// text of each command. Pure functions of their arguments; safe from any thread.
#pragma once

#include <iosfwd>
#include <string_view>

#include "config/config.h"

namespace zar::cli {

// Prints the general help, leaving out the rows of commands that f gates off.
void printHelp(std::ostream& out, std::string_view program, const config::Features& f);
// Prints the usage text of word and returns true; false (nothing printed) when it has none.
bool printCommandHelp(std::ostream& out, std::string_view word);

}  // namespace zar::cli
