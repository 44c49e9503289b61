// Folder listings kept between requests, for each read connection of an index under
// that connection's data version. Any commit made through another connection of the
// index file, in this process or another, changes the version, so a kept listing is
// answered only while the index still holds what it was assembled from. Thread-safe;
// package-private.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/sqlite.h"
#include "files/query/listing.h"

namespace zar::files {

class FolderMemo {
 public:
  // The connection's data version, read afresh: a statement of its own, so it is the
  // version of the next read the connection makes or a newer one.
  static Result<int64_t> Version(base::sqlite::Conn& conn);

  std::optional<Listing> Find(const base::sqlite::Conn& conn, int64_t version, const std::string& key);
  void Keep(const base::sqlite::Conn& conn, int64_t version, std::string key, const Listing& listing);

 private:
  struct Kept {
    int64_t version = 0;
    std::unordered_map<std::string, Listing> listings;
  };
  std::mutex mu_;
  // By connection handle: a pool keeps its readers open as long as the store.
  std::unordered_map<const void*, Kept> kept_;
};

}  // namespace zar::files
