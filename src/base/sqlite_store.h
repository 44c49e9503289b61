// The small stores beside the index (trash, tags, folder covers, and the ones to come)
// each keep one SQLite connection whose statements run one at a time: this is their
// common part. A store derives from SingleConnStore, opens its connection with its schema
// through openConn, and takes mu_ around each use of conn_.
//
// Paths in these stores are opaque keys in whatever storage form the engine chooses;
// the helpers below only find, count and shift them as told.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"

namespace zar::base::sqlite {

// A table of such a store: its name, every column in insert order, and which of them
// hold paths.
struct PathTable {
  std::string_view name;
  std::span<const std::string_view> columns;
  std::span<const std::string_view> pathColumns;
};

class SingleConnStore {
 public:
  virtual ~SingleConnStore();
  SingleConnStore(const SingleConnStore&) = delete;
  SingleConnStore& operator=(const SingleConnStore&) = delete;

  // Closes the database; closing twice is no error.
  Status Close();

 protected:
  explicit SingleConnStore(Conn conn) : conn_(std::move(conn)) {}
  // Creates the parent folder (0755) and opens path with schema; the connection applies
  // busy_timeout=30000 and journal_mode=WAL as it opens.
  static Result<Conn> openConn(const std::string& path, std::string_view schema);
  // The LIKE pattern of everything below path ("<path>/%", path escaped).
  static std::string belowPattern(std::string_view path);

  // Rows with a path column at "@<id>" ("@home" for "") or below it, as LIKE matches
  // them (ASCII case folded).
  Result<int64_t> countVolumePathsLocked(const PathTable& t, std::string_view volume_id);
  // Moves the rows with a path column at from (and below it with prefix) to where
  // rewrite sends each path column, merging with rows there (INSERT OR IGNORE); copy
  // keeps the old rows. A row that rewrite leaves as it is stays. One transaction.
  Status shiftPathsLocked(const PathTable& t, std::string_view from, bool prefix, bool copy,
                          const std::function<std::string(std::string_view path)>& rewrite);

  // Serialises the statements of the one connection; closed once Close ran.
  std::mutex mu_;
  Conn conn_;
};

}  // namespace zar::base::sqlite
