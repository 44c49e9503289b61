// Package-private trash commands: `rm` moves project paths into the project trash (or,
// with --purge, deletes them for good), and `trash` lists, restores and purges trash
// items and lists the kept earlier versions of one path. Word checks run before the
// engine opens (the missing identifiers and surplus list words after), and the engine
// is closed on every way out. writeTrash is pure and ignores write errors.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "trash/store.h"

namespace zar::app {
class Engine;
}

namespace zar::cli {

struct Invocation;

int cmdRm(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdTrash(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runRm(const Invocation& inv);
int runTrash(const Invocation& inv);

// The items as a table (ID, KIND, WHY, SIZE, ORIGINAL), or "Trash is empty.".
void writeTrash(std::ostream& w, const std::vector<trash::Item>& items);
// Purges the items one at a time in order, printing "purged ID" on out for each one
// deleted; the first failure stops there and comes back naming its identifier, so
// what was already deleted for good has been reported. A cancel of ctx stops before
// the next item and comes back as it is.
Status purgeEach(app::Engine& engine, std::ostream& out, const std::vector<std::string>& ids, const base::Context& ctx);

}  // namespace zar::cli
