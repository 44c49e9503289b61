// Package archives: the container scan that finds every problem of a ".vizediraz" ZIP
// before anything is extracted, bounded member reads, member listing, the release
// content digest and the package archives stored in a project. Stateless: each call
// opens its own handles, so any number of threads may use them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugincontract/problem/problem.h"

namespace zar::plugincontract {

inline constexpr int64_t kMaxMemberBytes = 67108864;         // one member, uncompressed
inline constexpr int64_t kMaxMembers = 4096;                 // central-directory entries
inline constexpr int64_t kMaxCompressedBytes = 67108864;     // sum of compressed sizes
inline constexpr int64_t kMaxUncompressedBytes = 268435456;  // sum of uncompressed sizes
inline constexpr int64_t kMaxExpansionRatio = 100;
inline constexpr int64_t kMaxMemberPathBytes = 1024;
inline constexpr int64_t kMaxMemberPathDepth = 32;

inline constexpr std::string_view kInventoryMember = "META-INF/inventory.json";
inline constexpr std::string_view kPluginArchiveExt = ".vizediraz";

// The "plugin.path_invalid" issue of a member name, or none when the name is a clean
// relative path inside the archive.
std::optional<PackageIssue> CheckMemberPath(std::string_view name);

// Every container problem of the archive at path, in central-directory order and then
// the totals; empty when the container is acceptable. Reads the central directory only.
// Fails only when the file does not open as ZIP ("open package ZIP: %w").
Result<std::vector<PackageIssue>> ScanPackageZIP(const std::string& path);

// The bytes of the member named exactly name, refusing one of more than bound bytes
// (declared or read) with "plugin.inventory_invalid"; never reads more than bound + 1
// bytes, whatever the archive declares.
Result<std::string> readZIPMemberBounded(const std::string& path, std::string_view name, int64_t bound);

// readZIPMemberBounded with the one-member limit.
Result<std::string> ReadPackageMember(const std::string& path, std::string_view name);

// The names of the member files (folders left out) beginning with prefix, sorted by
// bytes; an archive that does not open gives "plugin.bad_archive" with the reader's text.
Result<std::vector<std::string>> ListPackageMembers(const std::string& path, std::string_view prefix);

// "sha256:" and the hex SHA-256 of the domain tag, a zero byte and the inventory bytes
// exactly as stored.
std::string InventoryContentDigest(std::string_view inventory);

// One stored package archive of a project.
struct PluginArchive {
  std::string Name;  // the file name
  std::string Path;  // "_zar/plugins/" + Name, relative to the project root
};

// The regular files of root's "_zar/plugins" whose names end in ".vizediraz" in any
// letter case, sorted by name; a missing folder gives an empty list.
Result<std::vector<PluginArchive>> ScanPluginArchives(const std::string& root);

}  // namespace zar::plugincontract
