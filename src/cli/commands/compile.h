// Package-private `zar compile` and `zar assemble`: thin fronts over the engine's site
// compile and assemble. Both read the same words (an optional tree and --json), check
// them before the project is looked up, and close the engine on every way out.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::cli {

struct Invocation;

struct siteTargetArgs {
  std::string tree;  // empty: every tree (compile) or the only export (assemble)
  bool json = false;
};

// Reads the words after `compile` or `assemble`; command names the command in the
// message of a second tree.
Result<siteTargetArgs> parseSiteTarget(std::span<const std::string> args, std::string_view command);
Result<siteTargetArgs> parseCompile(std::span<const std::string> args);
Result<siteTargetArgs> parseAssemble(std::span<const std::string> args);

int cmdCompile(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdAssemble(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runCompile(const Invocation& inv);
int runAssemble(const Invocation& inv);

}  // namespace zar::cli
