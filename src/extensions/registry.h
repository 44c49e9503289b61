// The project's extension registry (.zevarizov/extensions/registry.json): per extension
// id the user's enable decision, the package an installed extension came from, and the
// approved network origins with the scope they were approved for. Discovery lists the
// extensions the project itself holds (installed packages and plain folders) as the
// Records every listing of extensions uses.
//
// Plain functions over values, safe from any thread. A load-change-save sequence is
// made safe against other writers by holding LockRegistry across it (the engine also
// holds its own mutex around it): each save replaces the whole file by rename, so a
// reader never sees half a file, but two unserialised changes could lose one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/filelock.h"
#include "base/json.h"
#include "extensions/manifest.h"

namespace zar::extensions {

inline constexpr std::string_view kRegistrySchema = "zar.extension.registry/v1";
inline constexpr size_t kMaxRegistryBytes = 1048576;

// One extension id's decisions.
struct RegistryExtension {
  std::string ID;
  bool Enabled = false;
  // "package" for an installed package, "bundled" for an id of the included set, empty
  // when the entry only records a decision.
  std::string Source;
  // File name of the package archive in _zar/extensions/packages.
  std::string Package;
  std::string ArchiveDigest;
  std::string Version;
  std::vector<std::string> GrantedOrigins;
  // OriginScope of the declared origins when the grant was made; required whenever
  // GrantedOrigins is not empty.
  std::string GrantScope;

  bool operator==(const RegistryExtension&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &RegistryExtension::ID), Field("enabled", &RegistryExtension::Enabled),
                        Field("source", &RegistryExtension::Source, json::OmitEmpty),
                        Field("package", &RegistryExtension::Package, json::OmitEmpty),
                        Field("archive_digest", &RegistryExtension::ArchiveDigest, json::OmitEmpty),
                        Field("version", &RegistryExtension::Version, json::OmitEmpty),
                        Field("granted_origins", &RegistryExtension::GrantedOrigins, json::OmitEmpty),
                        Field("grant_scope", &RegistryExtension::GrantScope, json::OmitEmpty));
  }
};

struct RegistryFile {
  std::string Schema{kRegistrySchema};
  // Time of the last save, RFC 3339 UTC with nanoseconds.
  std::string UpdatedAt;
  // Sorted by id once loaded or saved.
  std::vector<RegistryExtension> Extensions;

  bool operator==(const RegistryFile&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("schema", &RegistryFile::Schema),
                        Field("updated_at", &RegistryFile::UpdatedAt, json::OmitEmpty),
                        Field("extensions", &RegistryFile::Extensions, json::NullIfEmpty));
  }
};

// The state of a linked development folder, as listed in its Record.
struct Development {
  std::string Source;
  std::string Revision;
  std::string ScriptRevision;
  std::string UpdatedAt;
  std::string Error;

  bool operator==(const Development&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("source", &Development::Source), Field("revision", &Development::Revision),
                        Field("script_revision", &Development::ScriptRevision),
                        Field("updated_at", &Development::UpdatedAt),
                        Field("error", &Development::Error, json::OmitEmpty));
  }
};

// One extension as listed: its validated manifest (only the id when reading it failed)
// and where it comes from. Written as the manifest's members followed by its own.
struct Record : Manifest {
  std::shared_ptr<extensions::Development> Development;
  // Folder the extension's files are served from; never written.
  std::string Root;
  bool Enabled = false;
  // Why the extension is invalid; a record with an error is never served.
  std::string Error;
  // A note for the user; the extension still works.
  std::string Warning;
  // "package", "folder", "bundled" or "development".
  std::string Source;
  std::string Package;
  std::string ArchiveDigest;
  // Origins approved and active now (ActiveGrants).
  std::vector<std::string> GrantedOrigins;

  // The manifest's comparison would look at only half of a record.
  bool operator==(const Record&) const = delete;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::apply(
        [](auto... f) {
          return json::Fields(f..., Field("development", &Record::Development, json::OmitEmpty),
                              Field("enabled", &Record::Enabled), Field("error", &Record::Error, json::OmitEmpty),
                              Field("warning", &Record::Warning, json::OmitEmpty),
                              Field("source", &Record::Source, json::OmitEmpty),
                              Field("package", &Record::Package, json::OmitEmpty),
                              Field("archive_digest", &Record::ArchiveDigest, json::OmitEmpty),
                              Field("granted_origins", &Record::GrantedOrigins, json::OmitEmpty));
        },
        manifestFields<Record>());
  }
};

// <root>/_zar/extensions: plain extension folders, with installed/ and packages/ below.
std::string RootPath(const std::string& root);
// <root>/.zevarizov/extensions/registry.json.
std::string RegistryPath(const std::string& root);

// The registry; a project without the file has an empty one.
Result<RegistryFile> LoadRegistry(const std::string& root);
// Validates and replaces registry.json (entries sorted, updated_at stamped) through a
// temporary file and a rename; a failure leaves the old file as it was.
Status SaveRegistry(const std::string& root, const RegistryFile& registry);
// Waits for registry.lock beside registry.json (creating the folder), the one writer's
// lock across processes; held, it serialises every load-change-save.
Result<base::FileLock> LockRegistry(const std::string& root);

// Records the user's decision for id.
Status SetEnabled(RegistryFile* registry, std::string_view id, bool enabled);
// Records a fresh installation: disabled, without grants.
Status SetPackage(RegistryFile* registry, std::string_view id, std::string_view package, std::string_view digest,
                  std::string_view version);
// Deletes id's entry; an id without one is no error.
Status Remove(RegistryFile* registry, std::string_view id);
// Approves origins (each declared by manifest) for manifest's extension, scoped to its
// declared list; an empty list revokes every grant.
Status SetGrants(RegistryFile* registry, const std::vector<std::string>& origins, const Manifest& manifest);
// The approved origins that are active now for manifest's extension: none unless its
// entry is enabled and was approved for exactly the origins declared now.
std::vector<std::string> ActiveGrants(const RegistryFile& registry, const Manifest& manifest);
// SHA-256 in lower-case hex of the origins sorted and joined by line feeds.
std::string OriginScope(const std::vector<std::string>& origins);
// The entry's grants are well formed: a valid origin list and, beside any origin, a
// 64-digit lower-case hex scope.
Status validateGrantEntry(const RegistryExtension& entry);

// The extensions the project holds: installed packages, then plain folders hiding none
// of them, and packages whose folder is missing; sorted by id.
Result<std::vector<Record>> Discover(const std::string& root, const RegistryFile& registry);

}  // namespace zar::extensions
