#include "plugincontract/archive/archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "zip/zip.h"

namespace zar::plugincontract {

using zip::ZipArchive;
using zip::ZipEntry;

namespace archivescan {
namespace {

// Separates content digests from every other SHA-256 the program takes over the same
// bytes; changing it changes every digest that registries and signatures recorded.
constexpr std::string_view kContentDigestTag = "zar-plugin-content/v1.0";
static_assert(kContentDigestTag.size() == 23);

// Lexical cleaning of a relative name: "." and empty segments dropped, ".." taking back
// the segment before it when there is one to take; "." for nothing left.
std::vector<std::string_view> cleanSegments(std::string_view name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view seg = name.substr(start, slash - start);
    start = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." && !out.empty() && out.back() != "..") {
      out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  return out;
}

bool escapesRoot(const std::vector<std::string_view>& segs) {
  // Cleaning leaves ".." only at the front of a relative name.
  return std::find(segs.begin(), segs.end(), std::string_view("..")) != segs.end();
}

std::optional<PackageIssue> pathIssue(std::string detail) {
  return PackageIssue{"plugin.path_invalid", std::move(detail)};
}

std::optional<PackageIssue> memberKindIssue(const ZipEntry& e) {
  const std::string q = base::Quote(e.Name);
  if (e.Flags & 0x1) return PackageIssue{"plugin.bad_archive", "encrypted ZIP member " + q};
  // Sizes that arrive only after the data cannot bound an extraction in advance.
  if (e.Flags & 0x8) return PackageIssue{"plugin.bad_archive", "data descriptor on " + q + " without bounded size"};
  if (e.Method != 0 && e.Method != 8)
    return PackageIssue{"plugin.bad_archive", Sprintf("unsupported compression method %d on %q", e.Method, e.Name)};
  switch (e.UnixMode() & S_IFMT) {
    case S_IFSOCK:
      return PackageIssue{"plugin.bad_archive", "socket member " + q};
    case S_IFIFO:
      return PackageIssue{"plugin.bad_archive", "fifo member " + q};
    case S_IFBLK:
    case S_IFCHR:
      return PackageIssue{"plugin.bad_archive", "device member " + q};
    case S_IFLNK:
      return PackageIssue{"plugin.bad_archive", "symlink member " + q};
    default:
      return std::nullopt;
  }
}

// Declared sizes are the archive's claims; a lying archive must not wrap the totals
// back under their limits.
uint64_t addSaturating(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace
}  // namespace archivescan

std::optional<PackageIssue> CheckMemberPath(std::string_view name) {
  if (name.empty()) return archivescan::pathIssue("empty member path");
  if (name.find('\\') != std::string_view::npos) return archivescan::pathIssue("backslash in member path");
  if (name.find('\0') != std::string_view::npos) return archivescan::pathIssue("NUL in member path");
  if (name.front() == '/') return archivescan::pathIssue("absolute member path");
  if (name.size() >= 2 && name[1] == ':') return archivescan::pathIssue("drive letter in member path");
  const std::vector<std::string_view> segs = archivescan::cleanSegments(name);
  if (archivescan::escapesRoot(segs)) return archivescan::pathIssue("path escapes archive root: " + base::Quote(name));
  if (static_cast<int64_t>(name.size()) > kMaxMemberPathBytes)
    return archivescan::pathIssue(Sprintf("path exceeds %d UTF-8 bytes", kMaxMemberPathBytes));
  if (static_cast<int64_t>(segs.size()) > kMaxMemberPathDepth)
    return archivescan::pathIssue(Sprintf("path depth %d exceeds %d", segs.size(), kMaxMemberPathDepth));
  return std::nullopt;
}

Result<std::vector<PackageIssue>> ScanPackageZIP(const std::string& path) {
  auto opened = ZipArchive::Open(path);
  if (!opened) return Fail(Errorf("open package ZIP: %w", opened.error()));
  const ZipArchive& zip = **opened;

  std::vector<PackageIssue> issues;
  std::set<std::string_view> exact;
  std::map<std::string, std::string_view> folded;  // folded name -> first name giving it
  uint64_t members = 0, compressed = 0, uncompressed = 0;
  for (const ZipEntry& e : zip.Entries()) {
    if (auto issue = CheckMemberPath(e.Name)) issues.push_back(std::move(*issue));
    if (!exact.insert(e.Name).second)
      issues.push_back({"plugin.duplicate_member", "exact duplicate member " + base::Quote(e.Name)});
    auto [it, fresh] = folded.try_emplace(base::ToLowerString(e.Name), e.Name);
    if (!fresh && it->second != e.Name)
      issues.push_back(
          {"plugin.duplicate_member", Sprintf("case-fold collision between %q and %q", it->second, e.Name)});
    if (auto issue = archivescan::memberKindIssue(e)) issues.push_back(std::move(*issue));
    if (e.UncompressedSize > static_cast<uint64_t>(kMaxMemberBytes))
      issues.push_back({"plugin.member_too_large", Sprintf("member %q uncompressed size %d exceeds %d", e.Name,
                                                           e.UncompressedSize, kMaxMemberBytes)});
    ++members;
    compressed = archivescan::addSaturating(compressed, e.CompressedSize);
    uncompressed = archivescan::addSaturating(uncompressed, e.UncompressedSize);
  }
  if (members > static_cast<uint64_t>(kMaxMembers))
    issues.push_back({"plugin.member_limit_exceeded", Sprintf("%d members exceeds %d", members, kMaxMembers)});
  if (compressed > static_cast<uint64_t>(kMaxCompressedBytes))
    issues.push_back(
        {"plugin.archive_too_large", Sprintf("compressed size %d exceeds %d", compressed, kMaxCompressedBytes)});
  if (uncompressed > static_cast<uint64_t>(kMaxUncompressedBytes))
    issues.push_back({"plugin.expansion_exceeded",
                      Sprintf("total uncompressed %d exceeds %d", uncompressed, kMaxUncompressedBytes)});
  if (compressed > 0) {
    const double ratio = static_cast<double>(uncompressed) / static_cast<double>(compressed);
    if (ratio > static_cast<double>(kMaxExpansionRatio))
      issues.push_back(
          {"plugin.expansion_exceeded", Sprintf("expansion ratio %.1f exceeds %d", ratio, kMaxExpansionRatio)});
  }
  return issues;
}

Result<std::string> readZIPMemberBounded(const std::string& path, std::string_view name, int64_t bound) {
  auto opened = ZipArchive::Open(path);
  if (!opened) return Fail(Errorf("open package ZIP: %w", opened.error()));
  const ZipArchive& zip = **opened;
  const ZipEntry* entry = zip.Find(name);
  if (!entry) return Fail(Errorf("missing ZIP member %s", name));
  if (bound < 0 || entry->UncompressedSize > static_cast<uint64_t>(bound))
    return FailIssue("plugin.inventory_invalid",
                     Sprintf("member %s declared size %d exceeds %d", name, entry->UncompressedSize, bound));
  auto member = zip.Open(*entry);
  if (!member) return Fail(Errorf("open member %s: %w", name, member.error()));

  // One byte past the bound is enough to know the member lied about its size; the
  // declared size (already within the bound) is only a hint for the buffer.
  const uint64_t limit = static_cast<uint64_t>(bound) + 1;
  std::string out;
  out.reserve(static_cast<size_t>(entry->UncompressedSize) + 1);
  while (out.size() < limit) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(limit - out.size(), 256 * 1024));
    const size_t at = out.size();
    out.resize(at + chunk);
    auto got = member->Read(out.data() + at, chunk);
    if (!got) return Fail(Errorf("read member %s: %w", name, got.error()));
    out.resize(at + *got);
    if (*got == 0) break;
  }
  if (out.size() > static_cast<uint64_t>(bound))
    return FailIssue("plugin.inventory_invalid", Sprintf("member %s exceeds %d bytes", name, bound));
  return out;
}

Result<std::string> ReadPackageMember(const std::string& path, std::string_view name) {
  return readZIPMemberBounded(path, name, kMaxMemberBytes);
}

Result<std::vector<std::string>> ListPackageMembers(const std::string& path, std::string_view prefix) {
  auto opened = ZipArchive::Open(path);
  if (!opened) return FailIssue("plugin.bad_archive", opened.error().Message());
  std::vector<std::string> names;
  for (const ZipEntry& e : (*opened)->Entries())
    if (!e.IsDir() && e.Name.starts_with(prefix)) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string InventoryContentDigest(std::string_view inventory) {
  base::Sha256 h;
  h.Update(archivescan::kContentDigestTag);
  h.Update(std::string_view("\0", 1));
  h.Update(inventory);
  return "sha256:" + h.FinalHex();
}

Result<std::vector<PluginArchive>> ScanPluginArchives(const std::string& root) {
  const std::string dir = base::Join(root, "_zar", "plugins");
  auto entries = base::ReadDir(dir);
  if (!entries) {
    // Only an absent folder means "no archives"; a file in its place is a broken project.
    if (base::OsCode(entries.error()) == ENOENT) return std::vector<PluginArchive>{};
    return Fail(entries.error());
  }
  std::vector<PluginArchive> out;
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir() || !base::ToLowerString(e.name).ends_with(kPluginArchiveExt)) continue;
    // Only a regular file is an archive: a link could point anywhere, including at a
    // package the project never stored.
    auto info = base::Lstat(base::Join(dir, e.name));
    if (!info || !S_ISREG(info->mode)) continue;
    out.push_back({e.name, "_zar/plugins/" + e.name});
  }
  std::sort(out.begin(), out.end(), [](const PluginArchive& a, const PluginArchive& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace zar::plugincontract
