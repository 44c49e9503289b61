// The folder cover store: up to three cover images per folder, in the order they were
// added, in folders.sqlite. Paths are kept exactly as received; the store shifts,
// copies, counts and deletes them as told, and moves bare home paths into the volume
// form once.
//
// Thread-safe: one connection, whose statements run one at a time. Add is three
// statements without a transaction; the engine serialises it under its main lock.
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
#include "base/sqlite.h"
#include "base/sqlite_store.h"

namespace zar::folders {

inline const Sentinel ErrEmptyImage{"empty image"};

// <root>/.zevarizov/db/folders.sqlite.
std::string StorePath(const std::string& root);

class Store : public base::sqlite::SingleConnStore {
 public:
  // Creates the parent folder (0755) and opens the database with its schema.
  static Result<std::shared_ptr<Store>> Open(const std::string& path);

  // Every folder with its images in order.
  Result<std::map<std::string, std::vector<std::string>>> All();
  // The folder's images in order.
  Result<std::vector<std::string>> List(std::string_view dir);
  // Appends the image (one already there keeps its place); a fourth cover pushes out
  // the oldest.
  Status Add(std::string_view dir, std::string_view image);
  // Nothing to remove is no error.
  Status Remove(std::string_view dir, std::string_view image);
  // The image is no longer the cover of any folder.
  Status RemoveImage(std::string_view image);
  // Rows whose folder or image is the prefix or below it, byte for byte; "" takes the
  // project root's covers and images beginning with a slash.
  Status RemovePrefix(std::string_view prefix);
  // Rows with either column at "@<id>" ("@home" for "") or below it.
  Result<int64_t> CountZarVolumePaths(std::string_view volume_id);
  // Moves both columns of from (and below it with prefix) to to, keeping pos.
  Status RewritePaths(std::string_view from, std::string_view to, bool prefix);
  // As RewritePaths, keeping the old rows.
  Status DuplicatePaths(std::string_view from, std::string_view to, bool prefix);
  // Bare paths into the home volume form; the number of rows written.
  Result<int64_t> MigrateBarePaths();

 private:
  explicit Store(base::sqlite::Conn conn) : SingleConnStore(std::move(conn)) {}
  Result<std::vector<std::string>> listLocked(std::string_view dir);
  Status shift(std::string_view from, std::string_view to, bool prefix, bool copy);
};

}  // namespace zar::folders
