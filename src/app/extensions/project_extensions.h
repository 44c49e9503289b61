// The UI extensions room: the four sources of extensions (development links, the
// included set, installed packages, plain project folders) joined into one list, their
// files served to the browser, package staging and installation, and the enable state
// with the approval of each extension's HTTPS hosts. Everything lives in files read on
// every call; the room keeps only the included set the engine was opened with.
//
// Development links belong to callers on this machine alone. Every operation that acts
// on the joined list takes whether its caller is local: a remote caller acts on the list
// without development links, the same list it is shown. The command line and the
// engine's own callers are local.
//
// Thread-safe. Every load-change-save of the registry holds write_mu_ and the registry's
// lock file across processes; write_mu_ is taken before the engine's main lock (which
// only the configuration snapshot takes, briefly).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/main_lock.h"
#include "app/core/writer_lock.h"
#include "base/error.h"
#include "base/fsutil.h"
#include "extensions/bundled.h"
#include "extensions/package.h"
#include "extensions/registry.h"

namespace zar::net {
class BodyReader;
}

namespace zar::app {

class Core;

// An extension file opened for serving; the caller closes it (or lets it go).
class ExtensionAssetReader {
 public:
  virtual ~ExtensionAssetReader() = default;
  // Up to n bytes into buf; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Moves the read position as lseek(2) does (SEEK_SET, SEEK_CUR, SEEK_END); the new position.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Status Close() = 0;
};

struct ExtensionAssetFile {
  std::unique_ptr<ExtensionAssetReader> Reader;
  base::FileInfo Info;
};

// The bytes of an included extension's file as a reader; closing it does nothing, so
// every asset comes back in the form of an opened file.
std::unique_ptr<ExtensionAssetReader> bundledAssetReader(std::string content);

class ProjectExtensions {
 public:
  explicit ProjectExtensions(Core& core) : core_(core) {}

  // The joined list, sorted by id; with development links, a link replaces any record of
  // its id. The registry is first brought in line with the project (archives deleted by
  // hand, ids of the included set).
  Result<std::vector<extensions::Record>> extensionRecords(bool include_development);
  // The records of the development links.
  Result<std::vector<extensions::Record>> ExtensionDevelopment();
  // Attaches the folder source as a development link; the extension id it went under.
  Result<std::string> AttachDevelopment(const std::string& source);
  // Detaches the link of id; an id without a link is no error.
  Status DetachDevelopment(std::string_view id);
  // One file of an enabled extension; "__dev/<revision>/<path>" reaches a linked folder.
  Result<ExtensionAssetFile> ExtensionAsset(std::string_view id, std::string_view path);
  // The archives of the package folder; an id of the included set shows as "shadowed".
  Result<std::vector<extensions::PackageInfo>> ExtensionPackages();
  Result<extensions::PackageStage> StageExtensionPackage(net::BodyReader* upload);
  Result<extensions::PackageStage> InspectExtensionPackage(std::string_view token);
  // Installs from a stage (token) or a file of the package folder; the extension is then
  // disabled and without grants.
  Result<extensions::PackageInfo> InstallExtensionPackage(std::string_view id, std::string_view stage_token,
                                                          std::string_view package, std::string_view expected_digest);
  Status RemoveExtensionPackage(std::string_view id);
  // Enabling needs the complete declared host list approved; disabling revokes every grant.
  Status SetExtensionEnabledWithOrigins(std::string_view id, bool enable, const std::vector<std::string>& origins,
                                        bool local);
  // Any subset of an enabled extension's declared hosts.
  Status SetExtensionOrigins(std::string_view id, const std::vector<std::string>& origins, bool local);
  // None when id may fetch from origin now.
  Status CheckExtensionOrigin(std::string_view id, std::string_view origin, bool local);

  // ---- Package interface: the engine's open and close, and tests ----
  // Keeps catalog (the process's included set) until dropBundledExtensions; null is empty.
  void takeBundledExtensions(std::shared_ptr<const extensions::BundledCatalog> catalog);
  void dropBundledExtensions();
  std::shared_ptr<const extensions::BundledCatalog> bundledExtensions() const;

 private:
  // write_mu_ and the registry's lock file, held for one load-change-save.
  Result<WriterLock> lockForWrite();
  // extensionRecords with the write lock held.
  Result<std::vector<extensions::Record>> recordsLocked(bool include_development);
  // The registry as loaded and reconciled with the project, saved when that changed it.
  Result<extensions::RegistryFile> reconciledLocked(const extensions::BundledCatalog& bundled);
  // Drops the viewers of records whose editing service is not enabled.
  void applyEditingServices(std::vector<extensions::Record>& records, const extensions::BundledCatalog& bundled);

  Core& core_;
  std::mutex write_mu_;
  mutable std::mutex bundled_mu_;  // a leaf
  std::shared_ptr<const extensions::BundledCatalog> bundled_;
};

}  // namespace zar::app
