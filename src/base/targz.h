// A tar archive (ustar headers) inside a gzip stream, written to or read from a file
// descriptor: entries are a header followed by exactly its size in bytes, and Close
// ends the archive with its two zero blocks and the gzip trailer. A name too long for
// the header travels in a pax extended header before it. Owned by one thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::base {

struct TarHeader {
  std::string Name;      // longer than 100 bytes: written with a pax header
  uint32_t Mode = 0644;  // permission bits (and set-id bits)
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  std::string Uname;  // at most 32 bytes each; "" leaves them out
  std::string Gname;
  int64_t Size = 0;
  int64_t ModTime = 0;  // Unix seconds
  // '0' a regular file, '5' a folder; read back also '1' and '2' (links), '3' and '4'
  // (devices), '6' (a fifo) and whatever else an archive names.
  char Typeflag = '0';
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

// Reads a tar archive inside a gzip stream. The entries that only describe the next
// one (pax 'x' and 'g', GNU long names 'L' and 'K') are applied, never returned.
class TarGzReader {
 public:
  // A reader of fd (not owned, never closed here); fails when the stream does not
  // begin as gzip ("gzip: invalid header").
  static Result<std::unique_ptr<TarGzReader>> Open(int fd);
  ~TarGzReader();
  TarGzReader(const TarGzReader&) = delete;
  TarGzReader& operator=(const TarGzReader&) = delete;

  // The next entry's header, or none at the end of the archive; the rest of the
  // current entry is skipped. A damaged or cut stream is an error.
  Result<std::optional<TarHeader>> Next();
  // Up to n bytes of the current entry's data into buf; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);

  struct State;

 private:
  explicit TarGzReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace zar::base
