// The thumbnail store: for one SQLite database and one image folder, the last picture
// drawn or the last failure met for each (source path, edge). It never draws and never
// looks at a source; the caller decides freshness from the recorded source stamp.
// Pictures are kept within a byte budget (oldest evicted first); failures stay until
// replaced or deleted. Safe to share between threads (one connection, serialised).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace zar::thumbs {

// The database and image folder of the home store, and of a volume with its own index
// shard (shard key key), all under the project root.
std::string StorePath(std::string_view root);
std::string CacheDir(std::string_view root);
std::string VolumeStorePath(std::string_view root, std::string_view key);
std::string VolumeCacheDir(std::string_view root, std::string_view key);

// One row of the table, without its write time. A picture has File and Bytes set and
// Fail empty; a failure record has File empty, Bytes 0 and Fail set.
struct Entry {
  std::string Path;
  int64_t Edge = 0;
  std::string Mtime;
  int64_t Size = 0;
  std::string Generator;
  std::string File;
  int64_t Bytes = 0;
  std::string Fail;

  // The MIME type of the stored picture, from the extension of File.
  std::string Type() const;
};

class Store {
 public:
  // Makes the database's folder and the image folder, opens the database and starts
  // moving pictures of the older flat layout into the fan-out folders, in the background.
  static Result<std::shared_ptr<Store>> Open(const std::string& dbPath, const std::string& cacheDir);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stops and waits for the migration, closes the database; every call returns the
  // result of the first.
  Status Close();
  // The entry of (path, edge); false when there is none.
  Result<std::pair<Entry, bool>> Get(std::string_view path, int64_t edge);
  // The picture bytes of e; ErrNoThumbnail for a failure record.
  Result<std::string> Read(const Entry& e);
  // Stores data (of MIME type mime) as the picture of e's Path and Edge.
  Status Put(std::string_view data, std::string_view mime, Entry e);
  // Stores a failure record ("unsupported" for an empty reason).
  Status PutFail(std::string_view reason, Entry e);
  // Removes every entry of exactly path, and its files.
  Status Delete(std::string_view path);
  // Removes every entry of prefix and of every path below it, and their files.
  Status DeletePrefix(std::string_view prefix);

  // Package-private (thumbs and its tests).
  // The leaf, stored (fan-out) and legacy (flat) names of the picture of (path, edge) in mime.
  static std::string cacheLeaf(std::string_view path, int64_t edge, std::string_view mime);
  static std::string cacheName(std::string_view path, int64_t edge, std::string_view mime);
  static std::string legacyCacheName(std::string_view path, int64_t edge, std::string_view mime);
  static std::string likePrefix(std::string_view prefix);
  // Waits for the migration task to end by itself (tests).
  void waitMigration();

 private:
  struct storedFile {
    std::string path;
    int64_t edge = 0;
    std::string file;
  };
  Store(base::sqlite::Conn db, std::string cache);
  Status writeLocked(const Entry& e);
  Status evictLocked();
  Result<std::vector<storedFile>> scanStoredFilesLocked(base::sqlite::Stmt& st);
  void removeEntryFiles(std::string_view path, int64_t edge, std::string_view file);
  void removeFile(std::string_view name);
  void migrateLegacyFiles(std::stop_token stop);

  // Guards db_: the migration task and the callers share one connection, whose cached
  // statements must not be used from two threads at once. A reading statement is
  // drained and released before the next one runs.
  std::mutex mu_;
  base::sqlite::Conn db_;
  const std::string cache_;
  // The migration task; its stop token is the migration's cancel, its end the done signal.
  std::jthread migration_;
  std::once_flag closeOnce_;
  Status closeErr_;
};

}  // namespace zar::thumbs
