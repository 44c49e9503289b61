// Package-private `zar extension dev`: attaching a folder where an extension is being
// written to the project, detaching it, and listing the attached folders. The words are
// checked before any project is looked for; the engine is closed on every way out.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace zar::cli {

struct Invocation;

int cmdExtension(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runExtension(const Invocation& inv);

}  // namespace zar::cli
