// Answers kept between requests, for each read connection of an index under that
// connection's data version. Any commit made through another connection of the index
// file, in this process or another, changes the version, so a kept answer is given
// only while the index still holds what it was made from. The answers are opaque
// here: each reader keeps its own kind under keys of its own. Thread-safe;
// package-private.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/sqlite.h"

namespace zar::files {

class ReadMemo {
 public:
  ReadMemo() = default;
  ~ReadMemo();
  ReadMemo(const ReadMemo&) = delete;
  ReadMemo& operator=(const ReadMemo&) = delete;

  // The connection's data version as its next read would see it: the version it read
  // last while the index's write-ahead log shows no commit since, else read afresh (a
  // statement of its own, so it is the version of the next read or a newer one).
  Result<int64_t> Version(base::sqlite::Conn& conn);

  // The answer kept under key at this version, or null.
  std::shared_ptr<const void> Find(const base::sqlite::Conn& conn, int64_t version, const std::string& key);
  void Keep(const base::sqlite::Conn& conn, int64_t version, std::string key, std::shared_ptr<const void> answer);

 private:
  // The header of the log's shared index, both copies of it as stored.
  using LogHeader = std::array<unsigned char, 96>;
  // The header when it can be read whole and both copies agree, else none. Every
  // commit writes it anew with its change counter raised, so an unchanged header
  // means no commit came in between.
  std::optional<LogHeader> logHeader(const base::sqlite::Conn& conn);

  struct Kept {
    int64_t version = 0;
    // The log's header as read just before version was: while it is the same, so is
    // the version. None when the header could not tell.
    std::optional<LogHeader> header;
    std::unordered_map<std::string, std::shared_ptr<const void>> answers;
  };
  std::mutex mu_;
  // By connection handle: a pool keeps its readers open as long as the store.
  std::unordered_map<const void*, Kept> kept_;
  // The index's "-shm" file, opened on the first version read; -1 when it could not
  // be (every version is then read afresh). Under mu_.
  int shm_fd_ = -1;
  bool shm_opened_ = false;
};

}  // namespace zar::files
