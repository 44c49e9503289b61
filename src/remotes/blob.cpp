#include "remotes/blob.h"

#include <array>
#include <cstring>

#include "base/strings.h"
#include "remotes/folder/folder.h"
#include "remotes/ftp/ftp.h"
#include "remotes/httpfolder/httpfolder.h"
#include "remotes/s3/s3.h"
#include "remotes/sftp/sftp.h"

namespace zar::remotes {

namespace {

using Opener = Result<std::shared_ptr<Blob>> (*)(const std::string& root, const Remote& remote,
                                                 const config::SyncCredential& credentials);

Result<std::shared_ptr<Blob>> openFolder(const std::string& root, const Remote& remote,
                                         const config::SyncCredential&) {
  std::shared_ptr<Blob> blob = ZAR_TRY(OpenFolder(root, remote));
  return blob;
}

Result<std::shared_ptr<Blob>> openS3(const std::string&, const Remote& remote,
                                     const config::SyncCredential& credentials) {
  std::shared_ptr<Blob> blob = ZAR_TRY(Dial(credentials.AccessKey, credentials.SecretKey, remote));
  return blob;
}

Result<std::shared_ptr<Blob>> openFTP(const std::string&, const Remote& remote,
                                      const config::SyncCredential& credentials) {
  std::shared_ptr<Blob> blob = ZAR_TRY(DialFTP(credentials.Username, credentials.Password, remote));
  return blob;
}

Result<std::shared_ptr<Blob>> openSFTP(const std::string&, const Remote& remote,
                                       const config::SyncCredential& credentials) {
  std::shared_ptr<Blob> blob = ZAR_TRY(DialSFTP(remote, credentials));
  return blob;
}

Result<std::shared_ptr<Blob>> openHTTPFolder(const std::string&, const Remote& remote,
                                             const config::SyncCredential& credentials) {
  std::shared_ptr<Blob> blob = ZAR_TRY(DialHTTPFolder(credentials.Key, remote));
  return blob;
}

struct AdapterRow {
  std::string_view provider;
  Opener open;  // null: no adapter opens here
};

// One row per provider. A transport fills its row as it lands; until then its
// provider is refused like an unknown one. WebDAV stays empty: its remotes are opened
// through the plugin.
constexpr std::array<AdapterRow, 6> kAdapters{{
    {"s3", openS3},
    {"ftp", openFTP},
    {"sftp", openSFTP},
    {"folder", openFolder},
    {"http-folder", openHTTPFolder},
    {"webdav", nullptr},
}};

}  // namespace

Result<size_t> BytesReader::Read(char* out, size_t n) {
  const size_t k = std::min(n, rest_.size());
  if (k > 0) std::memcpy(out, rest_.data(), k);
  rest_.remove_prefix(k);
  return k;
}

Result<std::string> Blob::Get(const base::Context& ctx, std::string_view bucket, std::string_view key) {
  BytesSink sink;
  ZAR_CHECK(GetTo(ctx, bucket, key, sink));
  return std::move(sink.Bytes());
}

Pinger* PingerOf(Blob& blob) { return dynamic_cast<Pinger*>(&blob); }
Closer* CloserOf(Blob& blob) { return dynamic_cast<Closer*>(&blob); }
ManifestBlob* ManifestOf(Blob& blob) { return dynamic_cast<ManifestBlob*>(&blob); }

Result<std::string> NormalizeProvider(std::string_view name) {
  const std::string n = base::ToLowerAscii(base::TrimSpace(name));
  if (n.empty() || n == "s3") return std::string("s3");
  if (n == "httpfolder" || n == "http-folder") return std::string("http-folder");
  if (n == "ftp" || n == "sftp" || n == "folder" || n == "webdav") return n;
  return Fail(ErrInvalidProvider);
}

Result<std::shared_ptr<Blob>> OpenAdapter(const std::string& root, const Remote& remote,
                                          const config::SyncCredential& credentials) {
  const std::string provider = ZAR_TRY(NormalizeProvider(remote.Provider));
  for (const auto& row : kAdapters) {
    if (row.provider != provider) continue;
    if (row.open == nullptr) break;
    return row.open(root, remote, credentials);
  }
  return Fail(ErrInvalidProvider);
}

}  // namespace zar::remotes
