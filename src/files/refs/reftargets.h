// Reference targets: the lookup forms under which one path can stand in a reference
// table, and the rewrite of a stored target after a move. Pure functions of their
// arguments; safe from any thread. The existence check is RefCheckEnv (refcheck.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zar::files {

// The stored form first, then for a home path its bare volume-relative form; empty for a blank path.
std::vector<std::string> RefLookupTargets(std::string_view path);
// The target as it must read after from was moved to to (home paths bare, others stored).
std::string RewriteStoredRefTarget(std::string_view target, std::string_view from, std::string_view to);

}  // namespace zar::files
