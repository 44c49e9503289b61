// The read-only file tree of the embedded browser interface and the serving of one
// of its files (content type, length, byte ranges, HEAD), as the catch-all route
// uses it. A FileTree is immutable after construction and safe to share.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace zar::server {

class FileTree {
 public:
  // The embedded files under root ("dist"), seen as their own tree.
  static FileTree Embedded(std::string_view root);
  // A tree held in memory, name -> bytes (for tests and for handlers that build one).
  static FileTree FromMap(std::map<std::string, std::string> files);

  // The bytes of the file name ("index.html", "assets/app.js"). ErrNotExist for a
  // missing file or a folder; an error for a name the tree refuses (empty, ".",
  // "..", empty segments, a leading or trailing "/").
  Result<std::string_view> Open(std::string_view name) const;

 private:
  std::function<std::optional<std::string_view>(std::string_view)> find_;
  std::shared_ptr<const std::map<std::string, std::string>> owned_;  // FromMap's files; null when embedded
};

// The content type of a file name by its extension, or "" when unknown.
std::string_view contentTypeByExtension(std::string_view name);
// A content type guessed from the first bytes (HTML, common images, WebAssembly,
// PDF, UTF-8 text, else "application/octet-stream").
std::string_view sniffContentType(std::string_view data);

// One byte range of a Range header.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // "bytes <first>-<last>/<size>".
  std::string contentRange(int64_t size) const;
};

inline const Sentinel ErrInvalidRange{"invalid range"};
inline const Sentinel ErrNoOverlap{"invalid range: failed to overlap"};

// The ranges of a Range header against a body of size bytes, as HTTP servers read
// "bytes=a-b, c-, -n". An empty header gives no ranges.
Result<std::vector<ByteRange>> parseRange(std::string_view header, int64_t size);

// Serves bytes as name with standard content serving: type, length, single and
// multiple byte ranges, HEAD without a body, no times and no entity tag.
void serveContent(net::ResponseWriter& w, const net::Request& r, std::string_view name, std::string_view data);
// Serves the file name of tree; false (nothing written) when the tree refuses the
// name or has no such file.
bool serveFile(net::ResponseWriter& w, const net::Request& r, const FileTree& tree, std::string_view name);

}  // namespace zar::server
