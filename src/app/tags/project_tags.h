// The tags room: listing, creating, recolouring and deleting tags, tagging and
// untagging project paths, and the tags a path carries or inherits from its folders.
// Memberships are keyed by the user-data storage form (home paths bare); the store is
// held by the room's side store (TagRows) and called under the main lock. Every successful change publishes a
// TagEvent once the lock is released.
//
// Thread-safe: each operation takes the main lock itself (resolution takes and
// releases it on its own first).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/main_lock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "files/index/record.h"
#include "files/query/listing.h"
#include "tags/store.h"

namespace zar::app {

class Core;
class FileIndex;
class TagRows;
struct resolvedPath;

// Every tag and the tag ids stored on each key.
struct TagIndex {
  std::vector<tags::Tag> Tags;
  std::map<std::string, std::vector<std::string>> Direct;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("tags", &TagIndex::Tags), Field("direct", &TagIndex::Direct));
  }
};

// A tag with every indexed folder and file that carries it, directly or below a
// tagged folder.
struct TagCollection {
  tags::Tag Tag;
  std::vector<files::DirNode> Dirs;
  std::vector<files::Record> Files;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("tag", &TagCollection::Tag), Field("dirs", &TagCollection::Dirs, json::NullIfEmpty),
                        Field("files", &TagCollection::Files, json::NullIfEmpty));
  }
};

class ProjectTags {
 public:
  // Most paths TagsForPaths answers in one call.
  static constexpr size_t kMaxTagPaths = 5000;

  ProjectTags(Core& core, FileIndex& index, TagRows& rows) : core_(core), index_(index), rows_(rows) {}

  // The side store holding the tag store.
  TagRows& rows() { return rows_; }

  Result<TagIndex> TagsIndex(const base::Context& ctx);
  // Every tag by name.
  Result<std::vector<tags::Tag>> Tags(const base::Context& ctx);
  // The tag of that name (ASCII case ignored) or a new one; publishes "create" either way.
  Result<tags::Tag> CreateTag(const base::Context& ctx, std::string_view name, std::string_view color);
  Result<tags::Tag> SetTagColor(const base::Context& ctx, std::string_view id, std::string_view color);
  Status DeleteTag(const base::Context& ctx, std::string_view id);
  // Tags a known project path with the tag of that id, else of that name (made when
  // missing); publishes "tag".
  Result<tags::Tag> TagPath(const base::Context& ctx, std::string_view path, std::string_view tag);
  // Removes the membership (none is no error); publishes "untag".
  Status UntagPath(const base::Context& ctx, std::string_view path, std::string_view tag_id);
  // The path's own tags, then those inherited from each folder up to the project root.
  Result<std::vector<tags::PathTag>> TagsFor(const base::Context& ctx, std::string_view path);
  // TagsFor of each path (slash form), at most kMaxTagPaths; all or nothing.
  Result<std::map<std::string, std::vector<tags::PathTag>>> TagsForPaths(const base::Context& ctx,
                                                                         const std::vector<std::string>& paths);

  // The tag's folders and files from the index, leaving out the excluded volumes'
  // entries; the index is read without the main lock.
  Result<app::TagCollection> TagCollection(const base::Context& ctx, std::string_view id,
                                           const std::vector<std::string>& excluded);

  // Key helpers over storage keys ("@<vol>/<rel>" or bare home paths).
  static std::string tagMembershipKey(const resolvedPath& rp);
  static std::string membershipVolume(std::string_view key);
  static std::string membershipVolRel(std::string_view key);
  static std::vector<std::string> tagMembershipAncestors(std::string_view key);

 private:
  using tagCache = std::map<std::string, std::vector<tags::Tag>, std::less<>>;
  // mu_ held.
  Result<std::vector<tags::PathTag>> tagsForLocked(std::string_view path, tagCache& cache) REQUIRES(mainLock);
  Status ensurePathKnownIO(const resolvedPath& rp) REQUIRES(mainLock);
  Result<tags::Tag> resolveOrCreateTag(tags::Store& st, std::string_view tag);
  void publish(std::string_view reason);

  Core& core_;
  // Not used while constructing: the index room may be built after this one.
  FileIndex& index_;
  TagRows& rows_;
};

}  // namespace zar::app
