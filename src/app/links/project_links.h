// The links room: managed link files ("ZAR-LINK/1", files/docs/linkformat.h) in the
// engine. Creates link files, points a link at a new target keeping its previous
// definition in the trash, resolves a link through chains of links to a final target
// with a state, and lists the links that still do not resolve. The index rows of links
// whose targets changed are refreshed by the index room (reResolveLinksReferencingTargets).
//
// Thread-safe: the public operations take the main lock themselves and publish after
// releasing it; the ...Locked ones, planLinkTarget and linkTargetKind expect it held.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/main_lock.h"
#include "app/events/events.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zar::app {

class Core;
class FileIndex;
class TrashRows;

// One link to create: the link file is written at Path and points at Target.
struct LinkPair {
  std::string Target;
  std::string Path;
};

// A link and what its chain ends at. Only Path and State are set when the link file
// itself cannot be read or parsed.
struct ResolvedLink {
  std::string Path;        // the link file
  std::string Target;      // as recorded
  std::string TargetKind;  // as recorded
  std::string Resolved;    // canonical final target; "" unless State is "ok"
  std::string State;

  bool operator==(const ResolvedLink&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("path", &ResolvedLink::Path), Field("target", &ResolvedLink::Target),
                        Field("targetKind", &ResolvedLink::TargetKind),
                        Field("resolved", &ResolvedLink::Resolved, json::OmitEmpty),
                        Field("state", &ResolvedLink::State));
  }
};

// A link among the broken references that still does not resolve.
struct BrokenLink {
  std::string Path;
  std::string Target;
  std::string TargetKind;
  std::string Resolved;
  std::string State;

  bool operator==(const BrokenLink&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("path", &BrokenLink::Path), Field("target", &BrokenLink::Target),
                        Field("targetKind", &BrokenLink::TargetKind, json::OmitEmpty),
                        Field("resolved", &BrokenLink::Resolved, json::OmitEmpty), Field("state", &BrokenLink::State));
  }
};

class ProjectLinks {
 public:
  ProjectLinks(Core& core, FileIndex& index, TrashRows& trash) : core_(core), index_(index), trash_(trash) {}

  // Writes one link file per pair (every pair checked before the first is written);
  // the canonical paths of the new files in pair order. Event "link".
  Result<std::vector<std::string>> CreateLinks(const base::Context& ctx, const std::vector<LinkPair>& pairs);
  // Points the link at a new target; the previous definition stays as a trash item
  // with reason "superseded". Event "retarget".
  Status RetargetLink(const base::Context& ctx, std::string_view link, std::string_view target);
  // The link's recorded target and the end of its chain; a broken chain is a state,
  // not an error.
  Result<ResolvedLink> ResolveLink(const base::Context& ctx, std::string_view link);
  // The links among the broken references of scope ("" for the project) that still do
  // not resolve; an empty list when none.
  Result<std::vector<BrokenLink>> CheckLinks(const base::Context& ctx, std::string_view scope);

  // ---- For the engine's writers (mu_ held) ----
  std::pair<std::vector<std::string>, Status> createLinksLocked(const base::Context& ctx,
                                                                const std::vector<LinkPair>& pairs, IndexEvent& ev)
      REQUIRES(mainLock);
  Status retargetLinkLocked(const base::Context& ctx, std::string_view link, std::string_view target, IndexEvent& ev)
      REQUIRES(mainLock);
  // ResolveLink under the caller's lock; Path is the given path in slash form.
  Result<ResolvedLink> resolveLinkLocked(std::string_view link) REQUIRES(mainLock);
  // The stored target and kind a link to target records (a link target is flattened
  // to the end of its chain).
  Result<std::pair<std::string, std::string>> planLinkTarget(std::string_view target) REQUIRES(mainLock);
  // "directory" or "file" for an existing path.
  Result<std::string> linkTargetKind(std::string_view path) REQUIRES(mainLock);
  // The canonical end of the chain from target ("" unless "ok") and the chain's state.
  std::pair<std::string, std::string> resolveLinkChainLocked(std::string_view target, std::string_view kind,
                                                             std::set<std::string>& visited, int depth)
      REQUIRES(mainLock);

  // The whole link file when it is readable and at most 4096 bytes.
  static std::optional<std::string> readLinkDefinition(const std::string& abs);
  // Replaces the file at abs with data through a temporary file in its folder, so a
  // reader sees the old bytes or the new ones, never a part.
  static Status writeLinkAtomically(const std::string& abs, std::string_view data, uint32_t perm);

 private:
  Core& core_;
  // Not used while constructing: the index room is built after this one.
  FileIndex& index_;
  TrashRows& trash_;  // the trash store, for a retargeted link's earlier bytes
};

}  // namespace zar::app
