// The tag store: the project's tags (a name and a palette colour) and the paths that
// carry them, in tags.sqlite. Paths are opaque keys in whatever storage form the
// engine chooses; the store only shifts, copies, counts and deletes them as told.
//
// Thread-safe: one connection, whose statements run one at a time. The engine calls
// the store under its main lock, which also keeps a shift's read and write together.
// Held by shared_ptr, so a closed store is freed only after its last user.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/sqlite_store.h"
#include "base/timefmt.h"

namespace zar::tags {

inline const Sentinel ErrNotFound{"tag not found"};
inline const Sentinel ErrInvalidName{"invalid tag name"};
inline const Sentinel ErrInvalidColor{"invalid color"};

// One tag. Files is the tag collection's file count; the store never sets it.
struct Tag {
  std::string ID;  // 16 lower-case hex digits
  std::string Name;
  std::string Color;
  base::Time CreatedAt;
  int64_t Files = 0;

  bool operator==(const Tag&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &Tag::ID), Field("name", &Tag::Name), Field("color", &Tag::Color),
                        Field("createdAt", &Tag::CreatedAt), Field("files", &Tag::Files, json::OmitEmpty));
  }
};

// A tag as seen from one path: on the path itself (Direct) or inherited from the
// folder Source ("" for the project root).
struct PathTag {
  std::string ID;
  std::string Name;
  std::string Color;
  base::Time CreatedAt;
  int64_t Files = 0;
  bool Direct = false;
  std::string Source;

  bool operator==(const PathTag&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &PathTag::ID), Field("name", &PathTag::Name), Field("color", &PathTag::Color),
                        Field("createdAt", &PathTag::CreatedAt), Field("files", &PathTag::Files, json::OmitEmpty),
                        Field("direct", &PathTag::Direct), Field("source", &PathTag::Source));
  }
};

// The eight colours, in the order the default colour is chosen from.
inline constexpr std::string_view kPalette[] = {"red", "orange", "yellow", "green", "teal", "blue", "purple", "gray"};
// True for exactly one of the palette names.
bool ValidColor(std::string_view color);
// The name without surrounding Unicode white space.
std::string NormalizeName(std::string_view name);
// <root>/.zevarizov/db/tags.sqlite.
std::string StorePath(const std::string& root);
// The path itself, each lexical parent folder, then "" (the project root).
std::vector<std::string> Ancestors(std::string_view path);

class Store : public base::sqlite::SingleConnStore {
 public:
  // Creates the parent folder (0755) and opens the database with its schema.
  static Result<std::shared_ptr<Store>> Open(const std::string& path);

  // Every tag by name, ignoring ASCII case.
  Result<std::vector<Tag>> All();
  // ErrNotFound for an unknown id.
  Result<Tag> Get(std::string_view id);
  // The tag of that name (normalised, ASCII case ignored); ErrNotFound when none.
  Result<Tag> GetByName(std::string_view name);
  // The tag of that name when one exists (color then ignored), else a new one; an empty
  // color takes the least-used palette colour.
  Result<Tag> Create(std::string_view name, std::string_view color);
  Result<Tag> SetColor(std::string_view id, std::string_view color);
  // Deletes the tag and its memberships; ErrNotFound changes nothing.
  Status Delete(std::string_view id);

  // Adds the membership once; ErrNotFound for an unknown tag.
  Status AddMembership(std::string_view path, std::string_view tag_id);
  // Nothing to remove is no error.
  Status RemoveMembership(std::string_view path, std::string_view tag_id);
  // The paths carrying the tag, ascending.
  Result<std::vector<std::string>> Memberships(std::string_view tag_id);
  // Every path with its tag ids, both ascending.
  Result<std::map<std::string, std::vector<std::string>>> AllMemberships();
  // The tags on exactly this path (no inheritance), by name.
  Result<std::vector<Tag>> TagsOn(std::string_view path);

  // ---- Path maintenance ----
  Status DeleteMemberships(std::string_view path);
  // The path and everything below it; "" keeps only the project root's own rows. The
  // prefix matches byte for byte: Docs/x is not below docs.
  Status DeleteMembershipPrefix(std::string_view prefix);
  // Rows at "@<id>" ("@home" for "") or below it.
  Result<int64_t> CountZarVolumePaths(std::string_view volume_id);
  // Moves the rows of from (and below it with prefix) to to, merging with rows there.
  Status RewritePaths(std::string_view from, std::string_view to, bool prefix);
  // As RewritePaths, keeping the old rows.
  Status DuplicatePaths(std::string_view from, std::string_view to, bool prefix);

 private:
  explicit Store(base::sqlite::Conn conn) : SingleConnStore(std::move(conn)) {}
  Result<std::vector<Tag>> queryTagsLocked(std::string_view sql, std::string_view arg, bool with_arg);
  Result<Tag> getLocked(std::string_view id);
  Result<Tag> getByNameLocked(std::string_view name);
  std::string nextColorLocked();
  Status shift(std::string_view from, std::string_view to, bool prefix, bool copy);
};

}  // namespace zar::tags
