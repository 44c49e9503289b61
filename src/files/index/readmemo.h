// Answers kept between requests, for each read connection of an index under that
// connection's data version. Any commit made through another connection of the index
// file, in this process or another, changes the version, so a kept answer is given
// only while the index still holds what it was made from. The answers are opaque
// here: each reader keeps its own kind under keys of its own. Thread-safe;
// package-private.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/sqlite.h"

namespace zar::files {

class ReadMemo {
 public:
  // The connection's data version as of now: the version of the next read the
  // connection makes or a newer one. Read afresh with a statement of its own, unless
  // the log index's commit mark shows nobody committed since it was last read.
  Result<int64_t> Version(base::sqlite::Conn& conn);

  // The answer kept under key at this version, or null.
  std::shared_ptr<const void> Find(const base::sqlite::Conn& conn, int64_t version, const std::string& key);
  void Keep(const base::sqlite::Conn& conn, int64_t version, std::string key, std::shared_ptr<const void> answer);

 private:
  struct Kept {
    int64_t version = 0;
    std::unordered_map<std::string, std::shared_ptr<const void>> answers;
    // The commit mark taken just before marked_version was read.
    std::optional<base::sqlite::Conn::CommitMark> mark;
    int64_t marked_version = 0;
  };
  // Shared for looks: every request of every thread looks here, and an entry is only
  // changed by the thread that holds its connection, under the exclusive lock.
  std::shared_mutex mu_;
  // By connection handle: a pool keeps its readers open as long as the store.
  std::unordered_map<const void*, Kept> kept_;
};

}  // namespace zar::files
