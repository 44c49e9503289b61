// The folder transport: the storage adapter of remotes whose provider is "folder", a
// folder on this computer outside the project. Keys are slash paths under the folder;
// the bucket argument is not used, the whole folder is the one container; ETags are the
// MD5 of a file's bytes. No state besides the folder's path: safe to share between
// threads, though other processes writing the folder are not coordinated.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remotes/blob.h"
#include "remotes/records.h"

namespace zar::remotes {

inline const Sentinel ErrFolderInsideProject{"folder remote must be outside the project"};

// The cleaned absolute folder of endpoint (trimmed), refused when it is not absolute
// (ErrInvalidEndpoint) or when it is the project, lies inside it or contains it, either
// as written or once symbolic links are resolved (ErrFolderInsideProject).
Result<std::string> NormalizeFolderPath(std::string_view project_root, std::string_view endpoint);

class Folder final : public Blob {
 public:
  // root: an answer of NormalizeFolderPath.
  explicit Folder(std::string root) : root_(std::move(root)) {}

  // Creates the folder with its missing parents.
  Status EnsureBucket(const base::Context& ctx, std::string_view bucket) override;
  // The file at key; a missing one is ErrObjectNotFound.
  Status GetTo(const base::Context& ctx, std::string_view bucket, std::string_view key, Sink& sink) override;
  // Every regular file whose key is prefix or lies below it, hashed; a missing folder
  // lists nothing. Links, devices and unfinished transfers are left out.
  Result<std::vector<ListedObject>> List(const base::Context& ctx, std::string_view bucket,
                                         std::string_view prefix) override;
  // Writes through a temporary file in the target's folder, renamed over the target,
  // and answers the MD5 of the bytes written. The condition is not checked.
  Result<std::string> Put(const base::Context& ctx, std::string_view bucket, std::string_view key, Reader& reader,
                          int64_t size, const PutCond& cond) override;

  // The path of key under the folder: ErrInvalidBinding for an empty key,
  // files::ErrPathEscapes for an empty, "." or ".." segment.
  Result<std::string> abs(std::string_view key) const;
  const std::string& Root() const { return root_; }

 private:
  std::string root_;  // absolute and clean
};

// The adapter of remote, whose endpoint is checked against the project on every open,
// so a folder that has since become a link into the project is refused then.
Result<std::shared_ptr<Folder>> OpenFolder(const std::string& project_root, const Remote& remote);

}  // namespace zar::remotes
