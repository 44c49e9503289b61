// Site tree snapshots: dated copies of a .sitetree document under
// ".zevarizov/site-snaps/<tree key>/<stamp>.sitetree", written on request and read back
// by id or as of a time. A stamp is the UTC second (20261214T194348Z); a second snapshot
// of one tree within the same second gets a sequence suffix ("-2", "-3"...), so no
// snapshot ever replaces another. Only the file system is touched; no lock is kept, and
// writes are safe from any thread (a snapshot appears under its name complete or not at all).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "files/docs/sitetree.h"

namespace zar::site {

// One snapshot of a tree.
struct Snapshot {
  std::string ID;        // the stamp, with its sequence suffix when it has one
  std::string Tree;      // canonical project path of the tree
  base::Time WrittenAt;  // whole seconds when read back from a name
  std::string Path;      // project-relative, slash form

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &Snapshot::ID), Field("tree", &Snapshot::Tree),
                        Field("writtenAt", &Snapshot::WrittenAt), Field("path", &Snapshot::Path));
  }
};

// Stores a snapshot of the tree's current file stamped with at (zero: now).
Result<Snapshot> WriteSnapshot(std::string_view root, std::string_view tree, base::Time at);
// The tree's snapshots, newest first; none (and no error) before the first.
Result<std::vector<Snapshot>> ListSnapshots(std::string_view root, std::string_view tree);
// One snapshot and its parsed tree; "file not found" for an id that is no stamp.
Result<std::pair<Snapshot, files::SiteTree>> ReadSnapshot(std::string_view root, std::string_view tree,
                                                          std::string_view id);
// The newest snapshot written at or before at; a listing error counts as none.
std::optional<Snapshot> LatestSnapshotAt(std::string_view root, std::string_view tree, base::Time at);

// The time of a stamp (spaces trimmed, sequence suffix allowed); none when it is no stamp.
std::optional<base::Time> parseSnapID(std::string_view text);
// The snapshot folder of a tree.
std::string snapRoot(std::string_view root, std::string_view tree);
// The folder name of a tree's snapshots: its canonical path with "/" as "__". A path that
// itself holds "__" is written in an escaped form of its own ("_" as "_u", "/" as "__",
// then "~"), so that a/b.sitetree and a__b.sitetree never share a folder.
std::string snapTreeKey(std::string_view tree);

}  // namespace zar::site
