// The storage adapter of a sync remote (Blob), its optional extensions, the provider
// names and OpenAdapter, which turns a remote into an adapter through its transport.
// An adapter is used by one sync run at a time; nothing here is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "net/dialpolicy.h"
#include "remotes/records.h"

namespace zar::remotes {

inline const Sentinel ErrInvalidProvider{"invalid sync provider"};
inline const Sentinel ErrCredentialsMissing{"sync credentials missing"};
// A transport's body that failed its hash check, or outgrew the bound of its read.
inline const Sentinel ErrSyncHashMismatch{"sync hash mismatch"};
inline const Sentinel ErrBodyExceedsCap{"body exceeds cap"};
// The endpoint of a remote is blank, malformed, or names an address the dial policy
// refuses: one error value for every transport, answered as invalid input.
inline const Sentinel& ErrInvalidEndpoint = net::ErrInvalidEndpoint;

// A source of bytes read to its end: Read fills up to out.size() bytes and answers 0
// once the source is exhausted.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* out, size_t n) = 0;
  // Goes back to the start, for a transport that reads the bytes twice; a reader that
  // cannot fails and stays where it was.
  virtual Status Rewind() { return Fail("reader cannot rewind"); }
};

// Offered by readers over an open file: where the next Read starts, and reads at any
// offset that leave that place alone, so a transport can send the same bytes twice
// without holding them.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual Result<int64_t> Tell() = 0;
  virtual Result<size_t> ReadAt(char* out, size_t n, int64_t offset) = 0;
};

// Offered by a reader that hashes what it yields: the MD5 (lower-case hex) of exactly
// size bytes read in one pass from the start, or nothing, so a transport that needs the
// digest of what it sent does not compute it a second time.
class SentDigest {
 public:
  virtual ~SentDigest() = default;
  virtual std::optional<std::string> SentMD5(int64_t size) = 0;
};

// Where the bytes of an object go while it is read.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view bytes) = 0;
  // Called by a transport while the read waits for its peer, on the same thread: does
  // one piece of the caller's own work that needs nothing from the read, when one is
  // ready, and answers whether it did. The read goes on once that piece is done.
  virtual bool Idle() { return false; }
};

// A Reader over bytes the caller keeps alive.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view bytes) : all_(bytes), rest_(bytes) {}
  Result<size_t> Read(char* out, size_t n) override;
  Status Rewind() override {
    rest_ = all_;
    return {};
  }

 private:
  std::string_view all_;
  std::string_view rest_;  // what has not been read yet
};

// A Sink that keeps everything in memory.
class BytesSink final : public Sink {
 public:
  Status Write(std::string_view bytes) override {
    bytes_.append(bytes);
    return {};
  }
  std::string& Bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// A container ("bucket") of keyed objects on a remote.
class Blob {
 public:
  virtual ~Blob() = default;
  // Makes sure the container exists; again for an existing one succeeds.
  virtual Status EnsureBucket(const base::Context& ctx, std::string_view bucket) = 0;
  // Streams one object into sink.
  virtual Status GetTo(const base::Context& ctx, std::string_view bucket, std::string_view key, Sink& sink) = 0;
  // Every object whose key lies under prefix, at any depth; "" lists the whole bucket.
  virtual Result<std::vector<ListedObject>> List(const base::Context& ctx, std::string_view bucket,
                                                 std::string_view prefix) = 0;
  // Writes the object from reader (size bytes) and answers the transport's new ETag.
  // cond is the caller's expectation of the current object; only an adapter whose
  // server can check it passes it on.
  virtual Result<std::string> Put(const base::Context& ctx, std::string_view bucket, std::string_view key,
                                  Reader& reader, int64_t size, const PutCond& cond) = 0;

  // The whole object in memory.
  Result<std::string> Get(const base::Context& ctx, std::string_view bucket, std::string_view key);
};

// Offered by adapters with a cheaper connection test than a listing.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual Status Ping(const base::Context& ctx) = 0;
};

// Offered by adapters that hold a connection to release after a run.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

// Offered by transports that publish a manifest of their files; push and pull take
// their manifest roads when the adapter has it.
class ManifestBlob {
 public:
  virtual ~ManifestBlob() = default;
  virtual Result<ProtocolInfo> Info(const base::Context& ctx) = 0;
  virtual Result<remotes::Manifest> Manifest(const base::Context& ctx, std::string_view bucket,
                                             std::string_view prefix) = 0;
};

// The extensions of an adapter, null when it does not offer them.
Pinger* PingerOf(Blob& blob);
Closer* CloserOf(Blob& blob);
ManifestBlob* ManifestOf(Blob& blob);

// The normal provider name: "s3" (also for ""), "ftp", "sftp", "folder", "webdav"
// or "http-folder" ("httpfolder" too); anything else is ErrInvalidProvider.
Result<std::string> NormalizeProvider(std::string_view name);

// Opens the adapter of remote through its transport; root is the project folder.
// WebDAV remotes are opened through their plugin, never here.
Result<std::shared_ptr<Blob>> OpenAdapter(const std::string& root, const Remote& remote,
                                          const config::SyncCredential& credentials);

}  // namespace zar::remotes
