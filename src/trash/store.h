// The trash store: the project's record of what was taken out of the tree but can
// still be brought back (files and folders moved to the trash, previous contents kept
// by writes), in trash.sqlite, and the naming of the payload paths below
// .zevarizov/trash where each item's bytes lie under its id. The store never touches
// payload bytes; the engine moves them.
//
// Thread-safe: one connection, whose statements run one at a time (the engine calls
// the store under its main lock anyway). Held by shared_ptr, so a closed store is
// freed only after its last user.
#pragma once

#include <cstdint>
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

namespace zar::trash {

// Get and Delete of an id without a row.
inline const Sentinel ErrNotFound{"trash item not found"};

// One trashed entry: a row of items and one JSON object of the API.
struct Item {
  std::string ID;        // 16 lower-case hex digits; also the payload's name
  std::string Original;  // "@<volume>/<rel>"; rows of old projects hold a bare home path
  std::string Name;      // last segment of the path within its volume
  std::string Kind;      // "file" or "dir"
  int64_t Size = 0;      // bytes of the file, or of every file below the folder
  base::Time TrashedAt;  // UTC
  std::string Reason;    // "removed" (trash move) or "superseded" (kept by a write)

  bool operator==(const Item&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &Item::ID), Field("original", &Item::Original), Field("name", &Item::Name),
                        Field("kind", &Item::Kind), Field("size", &Item::Size),
                        Field("trashedAt", &Item::TrashedAt), Field("reason", &Item::Reason));
  }
};

// <root>/.zevarizov/db/trash.sqlite.
std::string StorePath(const std::string& root);
// <root>/.zevarizov/trash.
std::string DirPath(const std::string& root);
// The item's payload inside DirPath: a file for kind "file", a tree for "dir".
std::string PayloadPath(const std::string& root, std::string_view id);
// Where a purge puts an item's payload before its row goes: ".purge-<id>" in the trash
// folder, so an item still listed always restores whole. Leftovers go at the next open.
inline constexpr std::string_view kPurgeStagePrefix = ".purge-";
std::string PurgeStagePath(const std::string& root, std::string_view id);
// 16 lower-case hex digits from the system's random source. Uniqueness against the
// payloads already there is the caller's business.
Result<std::string> NewID();

class Store : public base::sqlite::SingleConnStore {
 public:
  // Creates the parent folder (0755) and opens the database with its schema.
  static Result<std::shared_ptr<Store>> Open(const std::string& path);
  // Opens the database for reading only, creating and changing nothing, for a process
  // that may not write the project (another user's); a file that does not exist reads
  // as an empty store. Writes through it fail with SQLite's read-only error.
  static Result<std::shared_ptr<Store>> OpenReadOnly(const std::string& path);

  // Adds the item; an empty Reason is stored as "removed". A duplicate id fails with
  // the database's constraint error.
  Status Insert(const Item& item);
  // ErrNotFound for an unknown id.
  Result<Item> Get(std::string_view id);
  // Deletes the row (never the payload); ErrNotFound when there was none.
  Status Delete(std::string_view id);
  // Every item, by the stored time text descending, then by original.
  Result<std::vector<Item>> All();
  // The items of one original path, exactly as given, newest first.
  Result<std::vector<Item>> ByOriginal(std::string_view original);
  // Moves the originals equal to old_prefix or below it ("<old_prefix>/...") under
  // new_prefix, in one transaction; the number of rows changed. Empty or equal
  // prefixes, or a closed store, change nothing and run no statement.
  Result<int64_t> RewriteOriginalPrefix(std::string_view old_prefix, std::string_view new_prefix);

 private:
  explicit Store(base::sqlite::Conn conn) : SingleConnStore(std::move(conn)) {}
  Result<std::vector<Item>> query(std::string_view sql, std::string_view arg, bool with_arg);
};

}  // namespace zar::trash
