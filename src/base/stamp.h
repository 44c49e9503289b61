// Files another process may replace while this one holds what it read from them in
// memory (config.toml, users.json, the plugin registry and trust store, the extension
// and catalogue registries, the menus file, the vector index folder's markers): a stat
// stamp (device, inode, size, modification time) taken before each use tells whether
// they changed, so a long-running process follows the command line and other copies at
// the cost of one stat per file and use, and never reads a file whose stamp is the same.
// A missing file has a stamp of its own, so appearing and vanishing count as changes.
// FileStamp and StampsOf are free functions; Stamped<T> locks and is safe to share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace zar::base {

// One file's stamp; Exists false for a file that is not there (or cannot be looked at).
struct FileStamp {
  bool Exists = false;
  dev_t Dev = 0;
  ino_t Ino = 0;
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of path now (stat, following links).
FileStamp StampOf(const std::string& path);
// The stamps of paths now, in their order.
std::vector<FileStamp> StampsOf(const std::vector<std::string>& paths);

// What was last read from a set of files, read again when any of their stamps differs
// from the stamps taken before that read. The stamps are taken before the read, so a
// change made while reading shows as a new stamp at the next use. A failed read is
// kept as no value and its stamps are forgotten: the next use reads again.
template <class T>
class Stamped {
 public:
  using Loader = std::function<Result<T>()>;
  Stamped(std::vector<std::string> paths, Loader load) : paths_(std::move(paths)), load_(std::move(load)) {}

  // The value for the files as they are now; null when they could not be read, with
  // the error in *err when given.
  std::shared_ptr<const T> Get(Error* err = nullptr) {
    std::vector<FileStamp> now = StampsOf(paths_);
    {
      std::lock_guard lock(mu_);
      if (known_ && now == stamps_) return value_;
    }
    Result<T> loaded = load_();
    std::shared_ptr<const T> value;
    if (loaded) value = std::make_shared<const T>(std::move(*loaded));
    if (!loaded && err) *err = loaded.error();
    std::lock_guard lock(mu_);
    known_ = static_cast<bool>(value);
    stamps_ = std::move(now);
    value_ = value;
    return value;
  }
  // Forgets what was read, so the next Get reads again (after this process wrote the files).
  void Forget() {
    std::lock_guard lock(mu_);
    known_ = false;
    value_.reset();
  }

 private:
  const std::vector<std::string> paths_;
  const Loader load_;
  std::mutex mu_;
  // Guarded by mu_: value_ is what the files held when they had stamps_, valid while known_.
  bool known_ = false;
  std::vector<FileStamp> stamps_;
  std::shared_ptr<const T> value_;
};

}  // namespace zar::base
