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
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/sqlite.h"

namespace zar::files {

class ReadMemo {
 public:
  // The connection's data version, read afresh: a statement of its own, so it is the
  // version of the next read the connection makes or a newer one.
  static Result<int64_t> Version(base::sqlite::Conn& conn);

  // The answer kept under key at this version, or null.
  std::shared_ptr<const void> Find(const base::sqlite::Conn& conn, int64_t version, const std::string& key);
  void Keep(const base::sqlite::Conn& conn, int64_t version, std::string key, std::shared_ptr<const void> answer);

 private:
  struct Kept {
    int64_t version = 0;
    std::unordered_map<std::string, std::shared_ptr<const void>> answers;
  };
  std::mutex mu_;
  // By connection handle: a pool keeps its readers open as long as the store.
  std::unordered_map<const void*, Kept> kept_;
};

}  // namespace zar::files
