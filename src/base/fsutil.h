// File-system operations over POSIX calls: atomic replacement of a file, reads with
// an explicit byte limit, opens confined beneath a folder, a rename that never replaces, an ordered walk that never
// follows symbolic links, and small stat/mkdir/remove helpers. Failures are
// base::OsErr values (so Is(ErrNotExist) etc. work). Functions are thread-safe; the
// file system itself is of course shared with everyone else.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zar::base {

inline const Sentinel ErrTooLarge{"file too large"};

// Replaces path with data: a uniquely named temporary file in the same folder is
// written, fsynced and renamed over path, then the folder is fsynced. On any failure
// the temporary file is removed and an existing file at path is untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
// WriteFileAtomic over the existing regular file at path (never through a link): the
// new file gets the old one's permission bits (set-id bits dropped) and, where the
// process may set them, its owner and group. Another hard link to the old file keeps
// the old content: the path becomes a file of its own.
Status ReplaceFileAtomic(const std::string& path, std::string_view data);
// ReplaceFileAtomic through the temporary file tmp, which must not exist (made with
// AtomicTempPath), so a caller can record the name before any byte is written.
Status ReplaceFileAtomicVia(const std::string& path, std::string_view data, const std::string& tmp);

// The hidden temporary file the atomic writes above use for path: in its folder, "."
// + the file's name (its first 128 bytes, so the name stays within NAME_MAX) + "." +
// suffix + ".tmp". Their own suffixes are 16 lower-case hex digits.
std::string AtomicTempPath(const std::string& path, std::string_view suffix);
// Whether name is such a temporary with a 16-digit hex suffix.
bool IsAtomicTempName(std::string_view name);
// A fresh 16-digit hex suffix for AtomicTempPath.
std::string AtomicTempSuffix();

// WriteFileAtomic of name in the open folder dirfd, every step relative to it: the
// temporary file beside name (AtomicTempPath's, or with temp_prefix: temp_prefix,
// random decimal digits, ".tmp") is created without following links and given exactly
// mode (the umask does not apply), written, fsynced and renamed over name; then the
// folder is fsynced, a failure of which is not reported, since the new content is in
// place by then. name is one entry of that folder (no '/', not "." or ".."). On any
// failure up to the rename the temporary file is removed and an existing name is
// untouched.
Status WriteFileAtomicAt(int dirfd, const std::string& name, std::string_view data, mode_t mode = 0644,
                         std::string_view temp_prefix = {});

// The lower-case hex SHA-256 of what fd holds from its current offset to its end,
// refusing (ErrTooLarge) more than limit bytes. Never reads more than limit + 1 bytes.
Result<std::string> Sha256File(int fd, int64_t limit);

// A folder opened once, and the file operations of a writer that must stay inside it
// relative to that descriptor: every path is resolved by the kernel beneath the folder
// (OpenBeneath), so "..", absolute links and links leading out fail (EXDEV), whatever
// is renamed meanwhile; the last entry of a path is never followed by Mkdir, Rename,
// Unlink and WriteFile. Paths are relative, '/'-separated. Move-only; one owner at a
// time, the file system shared as ever.
class Beneath {
 public:
  // The folder at root (which must be one; a link to one is followed).
  static Result<Beneath> Open(const std::string& root);

  Beneath(Beneath&& o) noexcept : fd_(std::exchange(o.fd_, -1)), root_(std::move(o.root_)) {}
  Beneath& operator=(Beneath&& o) noexcept;
  Beneath(const Beneath&) = delete;
  Beneath& operator=(const Beneath&) = delete;
  ~Beneath();

  // The folder's descriptor, owned by this value.
  int Fd() const { return fd_; }
  // The path it was opened by, for messages: resolution never goes through it.
  const std::string& Path() const { return root_; }
  // openat of rel beneath the folder; the new descriptor is the caller's.
  Result<int> OpenFile(const std::string& rel, int flags, mode_t mode = 0) const;
  // The folder rel and every missing folder above it, inside.
  Status MkdirAll(const std::string& rel, mode_t mode = 0755) const;
  // rel renamed to to_rel (replacing what is there, as rename(2) does).
  Status Rename(const std::string& rel, const std::string& to_rel) const;
  // The entry rel removed (a file or a link; a folder only with dir).
  Status Unlink(const std::string& rel, bool dir = false) const;
  // WriteFileAtomicAt in the folder that holds rel, which must exist.
  Status WriteFile(const std::string& rel, std::string_view data, mode_t mode = 0644) const;

 private:
  Beneath(int fd, std::string root) : fd_(fd), root_(std::move(root)) {}
  // The descriptor of the folder holding rel (the caller's to close) and rel's last entry.
  Result<std::pair<int, std::string>> parentOf(const std::string& rel) const;

  int fd_ = -1;       // the folder, open for the value's life; -1 once moved from
  std::string root_;  // for error messages only: resolution never goes through it
};

// A file streamed under a temporary name in an open folder, then renamed into place in
// that same folder: the durable write of a writer whose bytes come in pieces. The
// folder is held by its descriptor, so a folder renamed or swapped for a link meanwhile
// never sends the file elsewhere. Until placed, the temporary goes with the value.
// Move-only; one user at a time.
class PendingFileAt {
 public:
  // name created exclusively (never through a link) with mode, under the umask, in the
  // folder dirfd, which the value duplicates; display names that folder in errors. A
  // taken name fails with an error that Is(ErrExist).
  static Result<PendingFileAt> Create(int dirfd, const std::string& name, std::string display, mode_t mode = 0644);
  PendingFileAt(PendingFileAt&& o) noexcept;
  PendingFileAt& operator=(PendingFileAt&&) = delete;
  PendingFileAt(const PendingFileAt&) = delete;
  PendingFileAt& operator=(const PendingFileAt&) = delete;
  ~PendingFileAt();

  // The open file (-1 once closed) and its folder.
  int Fd() const { return fd_; }
  int DirFd() const { return dir_; }
  // The temporary's name in its folder, and the two joined for messages.
  const std::string& Name() const { return name_; }
  std::string Path() const;
  // Appends data.
  Status Write(std::string_view data);
  // Flushes the written bytes (fdatasync), so a rename never publishes a file whose
  // content a power cut can still take away.
  Status Sync();
  // Closes the file; a write error the system held back shows here.
  Status Close();
  // Renames the closed file to name in the same folder, replacing what is there.
  Status PlaceOver(const std::string& name);
  // Renames it to name, failing with an error that Is(ErrExist) when name is taken.
  Status PlaceNew(const std::string& name);

 private:
  PendingFileAt(int fd, int dir, std::string name, std::string display)
      : fd_(fd), dir_(dir), name_(std::move(name)), display_(std::move(display)) {}
  int fd_ = -1;
  int dir_ = -1;       // the folder; -1 once moved from
  std::string name_;   // empty once placed or moved from: nothing left to remove
  std::string display_;
};

// Flushes the open folder dirfd (display names it in errors), so the names made in it
// outlive a crash; a file system that cannot sync a folder (EINVAL) keeps them as
// durably as it can. An fsync to the test fault switch below.
Status SyncFolder(int dirfd, std::string_view display);
// Writes all of data to fd, retrying short writes and EINTR; path names fd in errors.
Status WriteAllFd(int fd, std::string_view data, const std::string& path);
// Flushes the open file fd's bytes (fdatasync; display names it in errors), so a rename
// or a record that follows never points at bytes a power cut can take away. A flush to
// the test fault switch below.
Status SyncFile(int fd, std::string_view display);

// Test-only: the writers of this layer (the atomic writes, Beneath, PendingFileAt) fail
// on purpose at the nth write, fsync or rename from now on (1 for the next one), with
// errno code, once; so one crash harness reaches every writer built on them. Thread-safe.
enum class FileOp { Write, Fsync, Rename };
void FailNthFileOpForTest(FileOp op, int nth, int code);
// The same count, but at the nth operation at runs first and the operation then goes on:
// a crash harness stops the writer there (at blocks) to kill it.
void StopAtNthFileOpForTest(FileOp op, int nth, std::function<void()> at);
// Forgets every planned failure.
void ClearFileFaultsForTest();

// The whole file, refusing (ErrTooLarge) one of more than limit bytes, including a
// file that grows past limit while it is read. Never reads more than limit + 1 bytes.
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);
// ReadFileLimited of the open file fd from its current offset; path names it in messages.
Result<std::string> ReadFdLimited(int fd, size_t limit, const std::string& path);

// openat(2) of path (relative; "" is the folder itself) under the folder dirfd, with the
// kernel keeping every step of the resolution beneath that folder: "..", absolute
// symbolic links and links that lead out of it fail with EXDEV, links that stay inside
// are followed, and the magic links of /proc are never followed. mode counts only with
// O_CREAT. The new descriptor, or -1 with errno set (ENOSYS where the kernel lacks
// openat2).
int OpenBeneath(int dirfd, const std::string& path, int flags, mode_t mode = 0);

// Renames from to to, failing with an error that Is(ErrExist) when to exists. Where
// the file system lacks RENAME_NOREPLACE, files are moved by link + unlink (a folder
// then fails with the original error).
Status RenameNoReplace(const std::string& from, const std::string& to);

enum class FileType : uint8_t { Unknown, Regular, Directory, Symlink, Other };

// One folder entry as the walk and ReadDir report it.
struct DirEntry {
  std::string name;
  FileType type = FileType::Unknown;
  bool IsDir() const { return type == FileType::Directory; }
  bool IsSymlink() const { return type == FileType::Symlink; }
};

// What a walk callback asks for next. SkipDir on a folder skips its contents; on
// any other entry it skips the remaining entries of the containing folder.
enum class WalkAction : uint8_t { Continue, SkipDir, Stop };

// Called for every path visited; err is null unless the path could not be examined
// (root missing) or a folder could not be listed (then a second call for the same
// folder, after the first one without error).
using WalkFunc = std::function<WalkAction(const std::string& path, const DirEntry& entry, const Error* err)>;

// Depth first from root (reported as given; others as Join(parent, name)), every
// folder in byte order of names. Symbolic links are reported, never entered, root
// included. Errors go to fn and the walk goes on.
void Walk(const std::string& root, const WalkFunc& fn);

// Entries of a folder without "." and "..", sorted by name bytes.
Result<std::vector<DirEntry>> ReadDir(const std::string& path);
// ReadDir of an open folder descriptor, which stays open, read to its end; path only
// names it in errors.
Result<std::vector<DirEntry>> ReadDirAt(int fd, const std::string& path);
// The names of ReadDir, sorted.
Result<std::vector<std::string>> ReadDirNames(const std::string& path);
// Whether a folder may hold entries: false only when ReadDir finds it missing
// (ErrNotExist) or empty; a folder that cannot be read may hold some.
bool MayHoldEntries(const std::string& path);

// What stat(2) says about a file, reduced to what callers use.
struct FileInfo {
  int64_t size = 0;
  uint32_t mode = 0;  // st_mode: type and permission bits
  int64_t mtime_ns = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
};

// The entry type and the FileInfo of a stat(2) result.
FileType TypeOfMode(uint32_t mode);
FileInfo InfoOf(const struct stat& st);

// Follows symbolic links.
Result<FileInfo> Stat(const std::string& path);
// Describes a symbolic link itself.
Result<FileInfo> Lstat(const std::string& path);
// True when something (a dangling symbolic link included) is at path.
bool Exists(const std::string& path);

// Creates path and its missing parents; fine when path already is a folder.
Status MkdirAll(const std::string& path, mode_t mode = 0755);
// Removes path and, for a folder, everything below it; symbolic links are removed,
// not followed. A missing path is not an error.
Status RemoveAll(const std::string& path);
// The absolute path with every symbolic link resolved; fails when any part is missing.
Result<std::string> EvalSymlinks(const std::string& path);
// A new private folder: prefix plus random characters, under $TMPDIR (or /tmp) unless
// prefix contains a '/'.
Result<std::string> MakeTempDir(std::string_view prefix);

namespace internal {
// The link + unlink move used where renameat2 cannot refuse to replace; for tests.
Status renameByLink(const std::string& from, const std::string& to);
}  // namespace internal

}  // namespace zar::base
