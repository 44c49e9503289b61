// File systems that WASI guests see through their preopened directories. A mount is
// any FileSystem: a host folder the guest cannot leave (OpenHostDir), an in-memory
// tree (MemFs), or a caller's own. Every operation answers with a WASI error number,
// never an exception. Paths given to a FileSystem are relative to its root, already
// cleaned by the WASI layer: no "..", no leading "/", "." for the root itself.
// MemFs and HostDir are safe to share between threads; an open File is not.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zar::wasm {

// WASI preview 1 error numbers (the values are the ABI's).
enum class Errno : uint16_t {
  Success = 0, TooBig = 1, Acces = 2, Again = 6, Badf = 8, Exist = 20, Fault = 21,
  Fbig = 22, Intr = 27, Inval = 28, Io = 29, IsDir = 31, Loop = 32, Mfile = 33,
  NameTooLong = 37, NoEnt = 44, NoMem = 48, NoSpc = 51, NoSys = 52, NotDir = 54,
  NotEmpty = 55, NotSup = 58, Overflow = 61, Perm = 63, Pipe = 64, Rofs = 69, Spipe = 70,
  Xdev = 75, NotCapable = 76,
};

// The WASI error number for a POSIX errno value.
Errno ErrnoFromPosix(int e);

// WASI file types.
enum class FileType : uint8_t {
  Unknown = 0, BlockDevice = 1, CharacterDevice = 2, Directory = 3, RegularFile = 4,
  SocketDgram = 5, SocketStream = 6, SymbolicLink = 7,
};

struct FileStat {
  uint64_t dev = 0;
  uint64_t ino = 0;
  FileType type = FileType::Unknown;
  uint32_t mode = 0;  // permission bits
  uint64_t nlink = 1;
  uint64_t size = 0;
  uint64_t atim = 0;  // nanoseconds since 1970-01-01T00:00:00Z
  uint64_t mtim = 0;
  uint64_t ctim = 0;
};

struct DirEntry {
  std::string name;
  uint64_t ino = 0;
  FileType type = FileType::Unknown;
};

struct OpenFlags {
  bool read = true;
  bool write = false;
  bool create = false;
  bool exclusive = false;
  bool truncate = false;
  bool append = false;
  bool directory = false;  // fail with NotDir unless the path is a directory
  bool sync = false;
  uint32_t perm = 0666;
};

// One open file or directory. Operations a file does not support answer NoSys.
class File {
 public:
  virtual ~File() = default;
  // Reads at the current position; 0 bytes at the end.
  virtual Errno Read(std::span<uint8_t> buf, size_t* n);
  virtual Errno Pread(std::span<uint8_t> buf, uint64_t offset, size_t* n);
  virtual Errno Write(std::span<const uint8_t> buf, size_t* n);
  virtual Errno Pwrite(std::span<const uint8_t> buf, uint64_t offset, size_t* n);
  // whence 0 start, 1 current, 2 end (the WASI values).
  virtual Errno Seek(int64_t offset, int whence, uint64_t* pos);
  virtual Errno Truncate(uint64_t size);
  virtual Errno Sync();
  virtual Errno Stat(FileStat* out);
  virtual bool IsDir() const { return false; }
  // Every entry of a directory except "." and "..", in a stable order.
  virtual Errno Readdir(std::vector<DirEntry>* out);
  virtual Errno SetAppend(bool append);
  virtual Errno Close() { return Errno::Success; }
  // The whole file, where it already lies in memory and stays unchanged while this
  // file is open, so a reader may take it in place instead of copying it out; empty
  // for every other file.
  virtual std::span<const uint8_t> InPlace() const { return {}; }
  // The reader that took InPlace() reads none of the bytes before off again: a file
  // whose bytes are its own to drop may give their memory back. Others ignore it.
  virtual void DoneBefore(uint64_t off) { (void)off; }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens path; *out is set on Success.
  virtual Errno Open(std::string_view path, const OpenFlags& flags, std::unique_ptr<File>* out) = 0;
  // follow false describes a symbolic link itself.
  virtual Errno Stat(std::string_view path, bool follow, FileStat* out);
  virtual Errno Mkdir(std::string_view path, uint32_t perm);
  virtual Errno Rename(std::string_view from, std::string_view to);
  // Removes a file; a directory gives IsDir.
  virtual Errno Unlink(std::string_view path);
  // Removes an empty directory; a file gives NotDir.
  virtual Errno Rmdir(std::string_view path);
};

enum class HostAccess { ReadWrite, ReadOnly };

// A host folder as a mount. Every lookup is resolved beneath the folder by the
// kernel (openat2 RESOLVE_BENEATH), so "..", absolute symbolic links and links that
// point outside fail with NotCapable instead of reaching the rest of the disk. A
// read-only mount answers Rofs to opening for writing, creating, truncating, making
// folders, renaming and removing, before the disk is touched.
Result<std::shared_ptr<FileSystem>> OpenHostDir(const std::string& host_path,
                                                HostAccess access = HostAccess::ReadWrite);

// An in-memory tree; the host fills it before a run and reads the results after.
class MemFs : public FileSystem {
 public:
  MemFs();
  ~MemFs() override;

  // Writes a whole file, making its parent folders.
  Status WriteFile(std::string_view path, std::string_view bytes);
  // The content of a file; ErrNotExist (base/oserror.h) when absent.
  Result<std::string> ReadFile(std::string_view path) const;
  // Makes a folder and its parents.
  Status MkdirAll(std::string_view path);
  // The names in a folder, sorted; ErrNotExist when absent.
  Result<std::vector<std::string>> List(std::string_view path) const;

  Errno Open(std::string_view path, const OpenFlags& flags, std::unique_ptr<File>* out) override;
  Errno Stat(std::string_view path, bool follow, FileStat* out) override;
  Errno Mkdir(std::string_view path, uint32_t perm) override;
  Errno Rename(std::string_view from, std::string_view to) override;
  Errno Unlink(std::string_view path) override;
  Errno Rmdir(std::string_view path) override;

  struct Tree;

 private:
  // Shared with open files, which outlive neither the tree nor its lock.
  std::shared_ptr<Tree> tree_;
};

}  // namespace zar::wasm
