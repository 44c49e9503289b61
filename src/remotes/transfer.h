// What push and pull share: their error values, the progress callback, the protocol
// check and manifest index of the manifest roads, the name of the temporary files that
// transfers leave while they write, a Reader over a file and readers that hash what
// they pass on. The functions are stateless and safe from any thread; each reader and
// temporary file has one user at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "remotes/blob.h"
#include "remotes/records.h"

namespace zar::remotes {

inline const Sentinel ErrInvalidBinding{"invalid sync binding"};
inline const Sentinel ErrSyncConflict{"sync conflict"};
inline const Sentinel ErrUnsupportedProtocol{"unsupported sync protocol"};
// Always returned wrapped as "destination already exists: <local path>".
inline const Sentinel ErrDestinationExists{"destination already exists"};

// The manifest protocol push and pull speak.
inline constexpr std::string_view kManifestProtocol = "daz-odev-ezaz";
inline constexpr int kManifestVersion = 1;

// Called after every handled file: files handled so far, files to handle, the path just
// handled ("" in the first call), files transferred so far, files left out so far.
using ProgressFunc =
    std::function<void(int64_t done, int64_t total, std::string_view path, int64_t changed, int64_t skipped)>;

// Calls progress when there is one.
void reportProgress(const ProgressFunc& progress, int64_t done, int64_t total, std::string_view path,
                    int64_t changed, int64_t skipped);

// The written form of a SHA-256 content hash starts with this.
inline constexpr std::string_view kSha256Prefix = "sha256:";

class Store;
// The binding's records by path.
Result<std::map<std::string, Object>> recordsByPath(Store& store, const Binding& binding);
// Writes rec (the store keeps the id of an existing row of its path) and answers the row.
Result<Object> storeRecord(Store& store, const Object& rec);

// The name start of the temporary files of the folder transport and of pull. A file so
// named is a transfer that has not finished (or was killed), never content to sync.
inline constexpr std::string_view kSyncTempPrefix = ".zar-sync-";
bool isSyncTemp(std::string_view base_name);
// A fresh temporary name in that form.
Result<std::string> syncTempName();

// ErrUnsupportedProtocol unless info names the manifest protocol, version 1 and SHA-256.
Status checkProtocol(const ProtocolInfo& info);
// The entries of a manifest by path ("\" as "/", no leading or trailing "/"); a later
// entry with the same path replaces an earlier one.
std::map<std::string, ManifestFile> indexManifest(const Manifest& m);

// Passes the bytes of in through while computing their MD5, so a transport or a push
// that needs the digest of what was sent does not read the bytes a second time. Reads
// at offsets (forwarded when in offers them) send bytes it never sees: the digest of
// the pass is then unknown.
class MD5Reader final : public Reader, public ReaderAt, public SentDigest {
 public:
  explicit MD5Reader(Reader& in) : in_(in), at_(dynamic_cast<ReaderAt*>(&in)) {}
  Result<size_t> Read(char* out, size_t n) override;
  Status Rewind() override;
  Result<int64_t> Tell() override;
  Result<size_t> ReadAt(char* out, size_t n, int64_t offset) override;
  // The digest when exactly size bytes passed in order from the start, else nothing.
  std::optional<std::string> SentMD5(int64_t size) override;
  // The digest of whatever was read since the start or the last Rewind.
  std::string Hex();

 private:
  Reader& in_;
  ReaderAt* at_;
  base::Md5 md5_;
  int64_t seen_ = 0;
  bool atOffsets_ = false;
  std::optional<std::string> final_;
};

// Reads an open file to its end.
class FileReader final : public Reader, public ReaderAt {
 public:
  // Opens path for reading.
  static Result<FileReader> Open(const std::string& path);
  Result<size_t> Read(char* out, size_t n) override;
  Status Rewind() override;
  Result<int64_t> Tell() override;
  Result<size_t> ReadAt(char* out, size_t n, int64_t offset) override;

 private:
  FileReader(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Fd fd_;  // open for reading while the reader lives
  std::string path_;
};

// Like MD5Reader over a file, but the digest is computed on a thread of its own that
// reads ahead into a few large buffers, so hashing a large file overlaps its sending
// instead of adding to it. Each buffer is hashed and then handed out as it is, so the
// digest is that of the bytes sent even when the file changes during the transfer. The
// thread starts with the first Read and stops at Rewind, at the end, or when the reader
// goes away. One caller at a time, like any Reader; in must outlive the reader.
class HashAheadReader final : public Reader, public ReaderAt, public SentDigest {
 public:
  explicit HashAheadReader(FileReader& in);
  ~HashAheadReader() override;
  HashAheadReader(const HashAheadReader&) = delete;
  HashAheadReader& operator=(const HashAheadReader&) = delete;

  Result<size_t> Read(char* out, size_t n) override;
  Status Rewind() override;
  Result<int64_t> Tell() override;
  Result<size_t> ReadAt(char* out, size_t n, int64_t offset) override;
  // The digest when exactly size bytes passed in order from the start and the file
  // ended there, else nothing.
  std::optional<std::string> SentMD5(int64_t size) override;

 private:
  struct pipeline;
  FileReader& in_;
  std::unique_ptr<pipeline> p_;  // set from the first Read until Rewind
  int64_t start_ = 0;            // where in stood when p_ started
  int64_t handed_ = 0;           // bytes Read has answered since p_ started
  bool atOffsets_ = false;
};

// err with the path of the file it stopped at, as "the error: path", when it is one of
// the refusals that name no file of their own (a path escaping the project, a body over
// the cap, a sync conflict); any other error as it is. Identity is kept.
Error NamingPath(Error err, std::string_view path);

// Removes the temporary files that killed runs left in dir (and below it when below):
// one still locked by the run writing it, in this process or another, stays.
void RemoveSyncLeftovers(const std::string& dir, bool below);

// A new file named kSyncTempPrefix + random in a folder, created exclusively (0644),
// that becomes its target only by a rename in that same folder; until then, and after
// any failure, it is removed when the object goes away. The folder is held open, so
// what its path leads to later never matters. It is locked (flock) while open, so a
// later run tells a killed run's leftover from a file still being written. Move-only;
// one owner.
class SyncTempFile {
 public:
  // In the folder at dir.
  static Result<SyncTempFile> Create(const std::string& dir);
  // In the open folder dirfd (duplicated), dir naming it in messages.
  static Result<SyncTempFile> CreateAt(int dirfd, const std::string& dir);
  SyncTempFile(SyncTempFile&& o) noexcept = default;
  SyncTempFile& operator=(SyncTempFile&&) = delete;
  SyncTempFile(const SyncTempFile&) = delete;
  ~SyncTempFile() = default;

  // Writes bytes at the end; a large file's bytes start on their way to the disk while
  // it is written, so Sync has only the last of them left to wait for.
  Status Write(std::string_view bytes);
  // From here on Write leaves starting the writing to the disk to another thread that
  // follows the file (StartWriteback), so a busy disk does not hold up the writer.
  void HandOverWriteback() { handedOver_ = true; }
  // Starts the writing to the disk of the bytes from from to end, through fd (any
  // descriptor of this file), once they are at least kWritebackStep; from moves to end
  // then. Safe beside Write once the writeback is handed over, from one thread.
  static constexpr int64_t kWritebackStep = int64_t{8} << 20;
  static void StartWriteback(int fd, int64_t& from, int64_t end);
  // Flushes the written bytes to the disk, so a rename never publishes a file whose
  // content a power cut can still take away.
  Status Sync();
  // Closes the file; a write error the system held back shows here.
  Status Close();
  // Moves the closed file onto name in its folder, replacing what is there.
  Status RenameOver(const std::string& name);
  // Moves the closed file onto name in its folder, failing with an error that
  // Is(base::ErrExist) when something is there.
  Status RenameNew(const std::string& name);
  // The temporary's name in its folder ("" once renamed into place).
  const std::string& Name() const { return file_.Name(); }
  // A new read-only descriptor of the file (the caller's), or -1.
  int OpenForReading() const;

 private:
  explicit SyncTempFile(base::PendingFileAt file) : file_(std::move(file)) {}
  base::PendingFileAt file_;
  int64_t written_ = 0;        // bytes written so far
  int64_t writebackFrom_ = 0;  // the first byte whose writing to the disk was not started
  bool handedOver_ = false;
};

}  // namespace zar::remotes
