// Fetches the server makes for UI extensions, which may not reach the internet from the
// browser themselves: an approved public HTTPS resource handed back as bytes (spooled to a
// private temporary file) or saved as a new project file through a binary transaction.
// Only for an enabled extension, only to an origin it declared and the user approved
// (checked again for every redirect), only through the guarded public fetcher, and within
// the configured byte limits.
//
// Thread-safe; keeps no state of its own but the download fetcher it was given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/binary/binary_transactions.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "netfetch/fetch.h"

namespace zar::config {
struct Config;
}

namespace zar::app {

class Core;
class ProjectExtensions;

// The download fetcher as the engine keeps it.
class publicStreamFetcher {
 public:
  virtual ~publicStreamFetcher() = default;
  virtual Result<std::unique_ptr<netfetch::FetchStream>> OpenWithOrigin(const base::Context& ctx,
                                                                        std::string_view url,
                                                                        const netfetch::Validators& v, int64_t cap,
                                                                        const netfetch::OriginFunc& on_origin) const = 0;
};

// A new guarded download fetcher (300 s) behind that interface.
std::shared_ptr<const publicStreamFetcher> newDownloadFetcher();

// The bytes of a fetch for the browser: an open temporary file positioned at its start.
// Closed and deleted when this goes.
class ExtensionFetchedBytes {
 public:
  ExtensionFetchedBytes(base::Fd file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  ~ExtensionFetchedBytes();
  ExtensionFetchedBytes(const ExtensionFetchedBytes&) = delete;
  ExtensionFetchedBytes& operator=(const ExtensionFetchedBytes&) = delete;

  int File() const { return file_.Get(); }
  const std::string& Path() const { return path_; }

  int64_t Size = 0;
  std::string ContentType;  // the source's, "" when it sent none
  std::string FinalURL;     // of the answer's request, "" when none

 private:
  base::Fd file_;
  std::string path_;
};

// The public-download limit: [publicDownloads] maxBytes when it lies in 1..256 MiB,
// else 32 MiB; with for_save, no more than [binaryTransactions] maxBytes when that is set.
int64_t extensionFetchLimit(const config::Config& cfg, bool for_save);

// The progress of a save: id, phase, bytes received and the expected total (0 unknown).
using ExtensionFetchProgress = std::function<void(std::string_view id, std::string_view phase, int64_t received,
                                                  int64_t total)>;

class ExtensionFetches {
 public:
  ExtensionFetches(Core& core, ProjectExtensions& extensions, BinaryTransactions& binary)
      : core_(core), extensions_(extensions), binary_(binary) {}

  // The origin of a URL an extension may ask for, or why it may not.
  Result<std::string> validateExtensionFetch(std::string_view url) const;
  // `local` is whether the caller is on this machine, for the grant checks.
  Result<std::unique_ptr<ExtensionFetchedBytes>> FetchExtensionBytes(const base::Context& ctx, std::string_view id,
                                                                     std::string_view url, bool local = true);
  std::pair<BinarySaveResult, Status> FetchExtensionToFile(const base::Context& ctx, std::string_view id,
                                                           std::string_view url, std::string_view path,
                                                           const ExtensionFetchProgress& progress = {},
                                                           bool local = true);

  // The engine's download fetcher, shared by every fetch, installed once at open;
  // without one each fetch builds its own.
  void useDownloadFetcher(std::shared_ptr<const publicStreamFetcher> fetcher);

 private:
  // The grant checks, the limit and the opened stream of both fetches.
  Result<std::unique_ptr<netfetch::FetchStream>> open(const base::Context& ctx, std::string_view id,
                                                      std::string_view url, int64_t limit, bool local);

  Core& core_;
  ProjectExtensions& extensions_;
  BinaryTransactions& binary_;
  mutable std::mutex fetcher_mu_;  // a leaf
  std::shared_ptr<const publicStreamFetcher> fetcher_;
};

}  // namespace zar::app
