// A tar archive (ustar headers) inside a gzip stream, written to a file descriptor:
// entries are a header followed by exactly its size in bytes, and Close ends the
// archive with its two zero blocks and the gzip trailer. Owned by one thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::base {

struct TarHeader {
  std::string Name;      // at most 100 bytes
  uint32_t Mode = 0644;  // permission bits (and set-id bits)
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  std::string Uname;  // at most 32 bytes each; "" leaves them out
  std::string Gname;
  int64_t Size = 0;
  int64_t ModTime = 0;  // Unix seconds
  char Typeflag = '0';  // '0' a regular file, '5' a folder
};

// The header of a regular file from what stat(2) says of it, named name: its permission
// and set-id bits, size, modification time (whole seconds), owner and group with their
// names when the system knows them.
TarHeader TarHeaderOf(const struct stat& st, std::string_view name);

class TarGzWriter {
 public:
  // A writer onto fd (not owned, never closed here) at zlib's compression level
  // (-1: the default).
  static Result<std::unique_ptr<TarGzWriter>> Open(int fd, int level = -1);
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // Starts an entry; the previous one must have had all its bytes written.
  Status WriteHeader(const TarHeader& header);
  // Bytes of the current entry; more than its header's size is refused.
  Status Write(std::string_view data);
  // Ends the archive and the gzip stream. The writer is finished afterwards either way.
  Status Close();

  struct State;

 private:
  explicit TarGzWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;  // null only in a moved-from writer
};

}  // namespace zar::base
