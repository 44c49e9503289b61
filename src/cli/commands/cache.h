// Package-private `zar cache`: `cache flush` drops the derived caches (statistics,
// executable inspection, document-type catalogue). Word checks run before the engine
// opens, and the engine is closed on every way out.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace zar::cli {

struct Invocation;

int cmdCache(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdCacheFlush(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runCache(const Invocation& inv);

}  // namespace zar::cli
