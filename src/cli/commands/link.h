// Package-private `zar link`: managed link files created, pointed at a new target,
// followed to their final target, and checked. Creation and retarget take every word as
// a path; resolve and check take --json. Word checks run before the engine opens (the
// destination check of creation after), and the engine is closed on every way out.
// Writers are pure and ignore write errors.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "app/links/project_links.h"
#include "base/error.h"

namespace zar::cli {

struct Invocation;

int cmdLink(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdLinkCreate(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdLinkRetarget(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdLinkResolve(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int cmdLinkCheck(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runLink(const Invocation& inv);

// The pairs for canonical targets and dest: each target inside dest under its last name
// when dest is an existing home folder, else one target at exactly dest; several targets
// and no such folder give ErrLinkDestNotDir.
inline const Sentinel ErrLinkDestNotDir{"destination must be an existing directory when linking more than one target"};
Result<std::vector<app::LinkPair>> linkPairsFromArgs(const std::string& project_root,
                                                     const std::vector<std::string>& targets, const std::string& dest);
// "LINK -> TARGET (KIND)", "resolved: ..." when the chain ends elsewhere, "state: ...".
void writeLinkResolve(std::ostream& w, const app::ResolvedLink& r);
// The broken links table, or "No broken managed links.".
void writeLinkCheck(std::ostream& w, const std::vector<app::BrokenLink>& broken);

}  // namespace zar::cli
