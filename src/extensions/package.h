// Extension packages: ".zyrextension" ZIP archives holding an extension's files with its
// manifest.json at the root. Uploads are staged under a random token until the user
// confirms them; archives dropped into _zar/extensions/packages are listed with their
// state; installing unpacks one into _zar/extensions/installed/<id> and keeps the archive
// as packages/<id>.zyrextension. The registry entry that records an installation is the
// caller's to write.
//
// No lock is taken here: every temporary name has a random part, so concurrent stagings
// and installations never share a file. Safe from any thread; two installations of one id
// at once are the caller's to serialise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "extensions/registry.h"

namespace zar::net {
class BodyReader;
}

namespace zar::extensions {

inline constexpr int64_t kMaxPackageBytes = 33554432;          // one archive file
inline constexpr int64_t kMaxPackageMemberBytes = 33554432;    // one member, uncompressed
inline constexpr int64_t kMaxPackageExpandedBytes = 134217728;  // all members, uncompressed
inline constexpr size_t kMaxPackageEntries = 2048;             // directory members included
inline constexpr std::string_view kPackageExt = ".zyrextension";
// How long a client may take to confirm a stage; nothing here enforces it.
inline constexpr base::Duration kStageLifetime = std::chrono::minutes(30);
// Stage files and upload temporaries older than this are swept at the next staging.
inline constexpr base::Duration kStageSweepAge = std::chrono::hours(24);

// What is known of one package archive; the package object of the HTTP API.
struct PackageInfo {
  std::string Filename;
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Description;
  std::string ArchiveDigest;
  int64_t Entries = 0;        // file members; directory members are not counted
  int64_t ExpandedBytes = 0;  // the declared uncompressed sizes of the file members
  // "staged", "invalid", "available", "installed", "update-available" or "missing" (an
  // installed package whose archive is gone).
  std::string State;
  bool Enabled = false;  // the registry's decision, for an installed package
  std::string Error;
  std::string Source;
  // What the manifest declares, for a review before the package is installed.
  std::vector<View> Views;
  std::vector<Viewer> Viewers;
  std::vector<std::string> NetworkOrigins;
  std::vector<PluginRequirement> PluginRequirements;
  std::string Path;  // the archive on disk; never written

  bool operator==(const PackageInfo&) const = default;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("filename", &PackageInfo::Filename), Field("id", &PackageInfo::ID, json::OmitEmpty),
                        Field("name", &PackageInfo::Name, json::OmitEmpty),
                        Field("version", &PackageInfo::Version, json::OmitEmpty),
                        Field("description", &PackageInfo::Description, json::OmitEmpty),
                        Field("archive_digest", &PackageInfo::ArchiveDigest, json::OmitEmpty),
                        Field("entries", &PackageInfo::Entries, json::OmitEmpty),
                        Field("expanded_bytes", &PackageInfo::ExpandedBytes, json::OmitEmpty),
                        Field("state", &PackageInfo::State), Field("enabled", &PackageInfo::Enabled),
                        Field("error", &PackageInfo::Error, json::OmitEmpty),
                        Field("source", &PackageInfo::Source, json::OmitEmpty),
                        Field("views", &PackageInfo::Views, json::OmitEmpty),
                        Field("viewers", &PackageInfo::Viewers, json::OmitEmpty),
                        Field("network_origins", &PackageInfo::NetworkOrigins, json::OmitEmpty),
                        Field("plugin_requirements", &PackageInfo::PluginRequirements, json::OmitEmpty));
  }
};

// A staged upload, as staging or a later inspection found it.
struct PackageStage {
  std::string Token;
  base::Time ExpiresAt;  // kStageLifetime after the staging or the latest inspection
  std::string ArchiveDigest;
  PackageInfo Info;  // State "staged", Filename <token>.zyrextension
  std::string Path;
};

// <root>/_zar/extensions/packages, <root>/_zar/extensions/installed and
// <root>/.zevarizov/extensions/staging.
std::string PackagesPath(const std::string& root);
std::string InstalledPath(const std::string& root);
std::string StagingPath(const std::string& root);
// The stage file of token, or "" when the token is empty or holds a "/" or "\".
std::string StagePath(const std::string& root, std::string_view token);

// Writes the upload to a new stage and inspects it; a stage that fails inspection is
// deleted, and nothing is left behind on any failure.
Result<PackageStage> StagePackage(const std::string& root, net::BodyReader* upload);
// Inspects an existing stage again, with a fresh expiry.
Result<PackageStage> InspectStage(const std::string& root, std::string_view token);

// Every archive of the package folder (".zyrextension" or ".zip" in any letter case),
// with its state against the registry, sorted by file name.
Result<std::vector<PackageInfo>> DiscoverPackages(const std::string& root, const RegistryFile& registry);

// Called once the new runtime folder and archive are in place, before the previous
// release is dropped; a failure puts the previous release back.
using InstallConfirm = std::function<Status(const PackageInfo&)>;

// Unpacks the archive (a stage file or a file of the package folder) into the runtime
// folder of id and keeps it as packages/<id>.zyrextension (the archive is put in place
// before the folder). An empty expected digest skips
// the digest check. The previous runtime folder is kept as <id>.old (and the previous
// archive under a second name) until confirm (the caller's registry save) succeeds, so
// the code served and the registry's decision for it always belong together; on any
// failure the previous release and its archive stay in place.
// The runtime and package folders are resolved first, their links followed, and
// refused with "path escapes project root" or "path is reserved by zar" when they
// lead out of the project or into .zevarizov.
Result<PackageInfo> InstallPackage(const std::string& root, std::string_view id, const std::string& archive,
                                   std::string_view expected_digest, const InstallConfirm& confirm = nullptr);

// Deletes the runtime folder of id, packages/<id>.zyrextension and, when given and
// different, the package file the registry names for id. Stops at the first failure.
// The folders are resolved and refused as for InstallPackage before anything goes.
Status RemovePackageFiles(const std::string& root, std::string_view id, std::string_view package_filename);

// Settles what a crashed installation left in the runtime folder: a lone <id>.old goes
// back in place, and beside <id> it goes back unless the registry already records the
// new archive; then the previous archive's second name goes back in place while the
// registry records it and the archive there differs, and the other temporaries of
// installations (unpacking folders, archive copies) are dropped. An entry whose archive is gone keeps its runtime folder (a listing only
// reports it; ArchiveMissing) until an explicit removal. It takes an installation in
// flight for a crashed one, so the caller serialises the two (the registry lock).
// Nothing is settled while a link leads the runtime or package folder out of the
// project or into .zevarizov.
Status ReconcileMissingPackages(const std::string& root, const RegistryFile& registry);

// True when entry records an installed package whose archive is no longer in the
// package folder.
bool ArchiveMissing(const std::string& root, const RegistryExtension& entry);
// Why such an entry is not served, with its archive's file name.
inline constexpr const char* kArchiveMissing = "package archive %q is missing; remove the Extension to delete its files";

// ---- Package interface: the steps above and their tests ----

// The checks of the archive at path; ID, Name, Version, Description, Entries,
// ExpandedBytes and Path are set.
Result<PackageInfo> inspectArchive(const std::string& path);
// Unpacks every member into dest (which exists), counting the bytes actually written.
Status extractArchive(const std::string& archive, const std::string& dest);
// True when path, made absolute, is root or lies below it.
bool withinRoot(const std::string& root, const std::string& path);
// "sha256:" and the hex SHA-256 of the file's first 33554433 bytes.
Result<std::string> digestFile(const std::string& path);
// The folder dir (inside the project at root) with every link on the way followed:
// "path escapes project root" when that leads out of the project, "path is reserved by
// zar" when it leads into .zevarizov. A part not made yet counts as named.
Result<std::string> confinedFolder(const std::string& root, const std::string& dir);
// Copies at most 33554433 bytes of source into the open file fd.
Status copyFile(const std::string& source, int fd);
// "stg-" and 36 lower-case hex digits from the system's random source.
Result<std::string> randomToken();

}  // namespace zar::extensions
