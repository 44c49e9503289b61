// The included extension set: a folder "extensions" beside the executable with an index
// set.json and one folder per extension, checked against the index once per process and
// turned into a catalog of Records (source "bundled") that every engine of the process
// takes. Its files are served from that folder on every Asset call.
//
// A catalog never changes once built, so any number of threads may read it at once.
// IncludedCatalog loads the process's catalog once, under a once flag.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "extensions/registry.h"

namespace zar::extensions {

inline constexpr std::string_view kIncludedSetSchema = "zar.included-extension-set/v1";
inline constexpr size_t kMaxIncludedExtensions = 16;
inline constexpr size_t kMaxBundledFiles = 2048;
inline constexpr int64_t kMaxBundledFileBytes = 33554432;
inline constexpr int64_t kMaxBundledExtensionBytes = 134217728;

// One entry of set.json.
struct IncludedEntry {
  std::string ID;
  std::string Version;
  std::string ContentDigest;
  std::string RequiredEditingService;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &IncludedEntry::ID), Field("version", &IncludedEntry::Version),
                        Field("content_digest", &IncludedEntry::ContentDigest),
                        Field("required_editing_service", &IncludedEntry::RequiredEditingService));
  }
};

// set.json, the release's index of the set.
struct IncludedSet {
  std::string Schema;
  std::vector<IncludedEntry> Extensions;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("schema", &IncludedSet::Schema), Field("extensions", &IncludedSet::Extensions));
  }
};

// One file of an included extension as read.
struct BundledAsset {
  std::string Content;
  base::FileInfo Info;
};

class BundledCatalog {
 public:
  // A catalog without rows.
  BundledCatalog() = default;

  bool Has(std::string_view id) const;
  // The editing service the index requires for id, or "".
  std::string RequiredEditingService(std::string_view id) const;
  // The project's records with the catalog's rows in place of those of the same id,
  // sorted by id.
  std::vector<Record> Merge(const std::vector<Record>& project, const RegistryFile& registry) const;
  // One file of an included extension; path is relative to its folder, "/"-separated.
  Result<BundledAsset> Asset(std::string_view id, std::string_view path) const;

  // The rows by id, for listings and tests.
  const std::map<std::string, Record, std::less<>>& Rows() const { return rows_; }
  // Whether this empty catalog stands for a set that could not be found or loaded,
  // which StartupCatalog reported.
  bool Reported() const { return reported_; }

 private:
  friend Result<BundledCatalog> NewBundledCatalog(const std::string& folder);
  friend Result<BundledCatalog> LoadIncludedCatalog(const std::string& folder);
  friend std::shared_ptr<const BundledCatalog> StartupCatalog(const std::function<void(const Error&)>& warn);

  std::string files_;  // the set folder; "" when there is no set
  bool reported_ = false;
  std::map<std::string, Record, std::less<>> rows_;
  std::map<std::string, std::string, std::less<>> required_services_;
};

// The "extensions" folder beside the running executable (its real path); "" with no
// error when the release carries no set.
Result<std::string> includedExtensionsDirectory();
// The same for the executable at exe.
Result<std::string> includedExtensionsDirectoryFor(const std::string& exe);
// The places beside the executable at exe whose state decides what that lookup and the
// load of the set find: the "extensions" folder and the release's marker file.
std::vector<std::string> includedExtensionsPlacesFor(const std::string& exe);
// Reads the set in folder and checks it against its index; any failure costs the whole set.
Result<BundledCatalog> LoadIncludedCatalog(const std::string& folder);
// The rows of every extension folder at the top of folder, a broken one with its Error
// and no index behind them; "" is the absent tree.
Result<BundledCatalog> NewBundledCatalog(const std::string& folder);

// The catalog of the set beside the running executable, as the process starts with it:
// a failure to find or load the set is handed to warn and gives the empty catalog; a
// release without a set gives it silently.
std::shared_ptr<const BundledCatalog> StartupCatalog(const std::function<void(const Error&)>& warn);

// Makes the process's catalog on the first IncludedCatalog call; the command line sets
// it before anything runs. Unset, the process has no included extensions.
void SetIncludedCatalogLoader(std::function<std::shared_ptr<const BundledCatalog>()> loader);
// The process's catalog, loaded by the first call; never null.
std::shared_ptr<const BundledCatalog> IncludedCatalog();

// ---- Package interface: the catalog's steps and their tests ----

// The 64 hex digits of the content digest of the folder id below tree.
Result<std::string> bundledDigest(const std::string& tree, std::string_view id);
// Fails unless every element of the "/"-separated path exists under exactly that name
// in its parent folder below tree and none is a symbolic link.
Status bundledSafePath(const std::string& tree, std::string_view path);

}  // namespace zar::extensions
