// Opening a remote's transport by its provider: the one place that knows every
// transport, above them all, so the transports and the blob layer they share stay
// beneath it.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "remotes/blob.h"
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

// One row per provider; a provider without an opener is refused like an unknown one.
// WebDAV stays empty: its remotes are opened through the plugin.
constexpr std::array<AdapterRow, 6> kAdapters{{
    {"s3", openS3},
    {"ftp", openFTP},
    {"sftp", openSFTP},
    {"folder", openFolder},
    {"http-folder", openHTTPFolder},
    {"webdav", nullptr},
}};

}  // namespace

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
