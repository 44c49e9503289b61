// A ZIP reader for package archives: the central directory as declared (names, flags,
// methods, sizes, external attributes; ZIP64 sizes and offsets included) and member
// reads that inflate only as much as asked and check the size and CRC-32 the central
// directory declares once the member's data ends. Nothing is extracted or written.
// A ZipArchive is read-only after Open and may be shared between threads; each
// ZipMember belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zar::zip {

// One central-directory entry, as declared.
struct ZipEntry {
  std::string Name;
  uint16_t CreatorVersion = 0;  // "version made by": the creator system in the high byte
  uint16_t Flags = 0;           // general-purpose bits
  uint16_t Method = 0;
  uint32_t Crc32 = 0;
  uint64_t CompressedSize = 0;
  uint64_t UncompressedSize = 0;
  uint32_t ExternalAttrs = 0;
  uint64_t LocalHeaderOffset = 0;

  // The Unix file mode (type and permission bits) of a member made on a Unix-style
  // system (Unix, macOS); 0 for other creators.
  uint32_t UnixMode() const;
  // A folder: the name ends in "/", or the attributes mark one (Unix mode or MS-DOS bit).
  bool IsDir() const;
};

class ZipArchive;

// The uncompressed bytes of one member, read front to back.
class ZipMember {
 public:
  ~ZipMember();
  ZipMember(ZipMember&&) noexcept;
  ZipMember& operator=(ZipMember&&) noexcept;

  // Up to n bytes into buf; 0 at the end of the member, which is reported only once the
  // size and CRC-32 match the declared ones ("zip: checksum error" otherwise).
  Result<size_t> Read(char* buf, size_t n);

 private:
  friend class ZipArchive;
  struct State;
  explicit ZipMember(std::unique_ptr<State> state);
  // Null only in a moved-from member.
  std::unique_ptr<State> state_;
};

class ZipArchive : public std::enable_shared_from_this<ZipArchive> {
 public:
  // Reads the central directory of the file at path; a file that is no ZIP archive
  // fails with "zip: not a valid zip file".
  static Result<std::shared_ptr<const ZipArchive>> Open(const std::string& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Every entry in central-directory order (duplicates kept).
  const std::vector<ZipEntry>& Entries() const { return entries_; }
  // The first entry whose name is exactly name, or null.
  const ZipEntry* Find(std::string_view name) const;
  // A reader of entry's data (entry must be one of Entries()); fails on a broken local
  // header or a method other than stored and deflated.
  Result<ZipMember> Open(const ZipEntry& entry) const;

 private:
  ZipArchive(int fd, off_t size) : fd_(fd), size_(size) {}
  Status readDirectory();

  // The file stays open for the archive's life; reads use pread, so members of one
  // archive can be read on several threads at once.
  int fd_;
  off_t size_;
  std::vector<ZipEntry> entries_;
};

}  // namespace zar::zip
