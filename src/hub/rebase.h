// How a room's manifest follows its changesets, as pure functions over records: paths
// normalised for comparison, operations applied to a manifest, a stale changeset rebased
// against the revisions since its base, and the names of conflict copies. The hub's
// store uses them to accept changesets; the multiplayer client names its own conflict
// copies with ConflictPath. Nothing here touches a database or a file; safe anywhere.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hub/records.h"

namespace zar::hub {

// Surrounding white space trimmed, backslashes turned into slashes, one leading slash
// dropped; dot segments, doubled slashes and case are kept.
std::string normPath(std::string_view p);
// The directory (empty at the top) and base name of the normalised path.
std::pair<std::string, std::string> splitDirBase(std::string_view p);
// The entries by normalised path; blank paths are skipped and a repeated path keeps
// its last entry.
std::map<std::string, ManifestEntry> manifestMap(const std::vector<ManifestEntry>& entries);

// What manifestMap answers, as pointers into the entries rather than copies of them, so
// a lookup in a large manifest costs no copy of it. The entries must outlive the index.
class ManifestIndex {
 public:
  ManifestIndex() = default;
  explicit ManifestIndex(const std::vector<ManifestEntry>& entries);
  // The entry at the normalised path, or null.
  const ManifestEntry* Find(std::string_view path) const;

 private:
  // The normalised forms of stored paths that were not normalised already.
  std::deque<std::string> normalised_;
  std::unordered_map<std::string_view, const ManifestEntry*> by_path_;
  friend class ManifestEditor;
};

// A manifest changed by one changeset after another, as applyOpsToManifest of all their
// operations so far would leave it, without copying it for each: a changeset costs its
// own operations. A manifest whose paths are not all in normal form and distinct is
// rebuilt per changeset instead, the same answer the slow way. Index() and Entries()
// reflect every Apply before them; not for sharing between threads.
class ManifestEditor {
 public:
  explicit ManifestEditor(std::shared_ptr<const std::vector<ManifestEntry>> start);
  ManifestEditor(const ManifestEditor&) = delete;
  ManifestEditor& operator=(const ManifestEditor&) = delete;

  void Apply(const std::vector<Operation>& ops);
  const ManifestIndex& Index() const { return index_; }
  std::vector<ManifestEntry> Entries() const;
  // The number of entries, as Entries() would hold them.
  size_t Size() const;
  // Whether the entries and slots that operations left behind outnumber the manifest's
  // own, so that an editor started from Entries() would hold much less.
  bool Worn() const;

 private:
  void put(ManifestEntry e);

  std::shared_ptr<const std::vector<ManifestEntry>> start_;
  bool rebuild_ = false;                // the start had odd paths: copy per changeset
  std::vector<ManifestEntry> rebuilt_;  // the manifest so far, when rebuild_
  // The entry of each slot in manifest order, null once removed; entries point into
  // start_ or made_, which never move them.
  std::vector<const ManifestEntry*> slots_;
  std::deque<ManifestEntry> made_;
  std::unordered_map<std::string_view, size_t> at_;  // path -> slot, keys in the entries
  ManifestIndex index_;
};

// entries after operations, in manifest order: a new path goes to the end, a changed one
// keeps its place, a renamed file takes the place of an existing target.
std::vector<ManifestEntry> applyOpsToManifest(const std::vector<ManifestEntry>& entries,
                                              const std::vector<Operation>& ops);

// The operations of a changeset whose base is behind the room, turned into operations
// against the current manifest: every clash becomes a conflict copy named after an author
// and the date of now (Unix seconds); operations already true of the current manifest
// are dropped. since holds the revisions after the base, in order.
std::vector<Operation> ResolveStaleChangeset(const std::vector<ManifestEntry>& base,
                                             const std::vector<ManifestEntry>& current,
                                             const std::vector<Revision>& since, std::string_view author,
                                             const std::vector<Operation>& ops, int64_t now);

// The same over lookups: base answers the entry at a normalised path as of the base
// revision, and is asked only about paths the operations name.
using ManifestLookup = std::function<const ManifestEntry*(const std::string& path)>;
std::vector<Operation> ResolveStaleChangeset(const ManifestLookup& base, const ManifestIndex& current,
                                             const std::vector<Revision>& since, std::string_view author,
                                             const std::vector<Operation>& ops, int64_t now);

// The normalised paths the revisions' operations name (targets and rename sources): a
// path outside them is as the revisions found it.
std::set<std::string> pathsTouched(const std::vector<Revision>& since);

// "dir/stem (conflict <first 8 bytes of author> <UTC date of t>)<extension>"; an empty
// author is "unknown".
std::string ConflictPath(std::string_view path, std::string_view author, int64_t t);
// ConflictPath, or the first of its "-2" ... "-999" forms (before the extension) that is
// not taken; the caller adds the answer to taken.
std::string uniqueConflictPath(std::string_view path, std::string_view author, int64_t t,
                               const std::set<std::string>& taken);
// The same, with taken asked of a predicate.
std::string uniqueConflictPath(std::string_view path, std::string_view author, int64_t t,
                               const std::function<bool(const std::string&)>& taken);

// The target of the last rename of from among the revisions, with current's hash of it;
// empty texts when there is none or current lacks it.
std::pair<std::string, std::string> renameTargetFrom(const std::vector<Revision>& since, std::string_view from,
                                                     const ManifestIndex& current);
// The person key of the last revision whose operations touched path; "" for none.
std::string lastAuthorForPath(const std::vector<Revision>& since, std::string_view path);

}  // namespace zar::hub
