// Development links: a folder outside the project, where an extension is being written,
// attached to the project so that the extension is listed with the source
// "development" and its files are served straight from that folder. One link file per
// extension id in .zevarizov/extensions/development holds the folder's real path and
// the manifest read when the link was made.
//
// Listings carry two change revisions per link, over the content of every tracked file
// and over everything but the style sheets, so the browser can reload styles alone. A
// process-wide cache keeps each project's listing for 500 ms and each file's digest
// until its size or modification time changes, so frequent listings hash nothing new.
//
// Everything here is safe from any thread: one lock guards the cache, and a listing
// holds it for the whole call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "extensions/manifest.h"
#include "extensions/registry.h"

namespace zar::extensions {

inline constexpr size_t kMaxDevelopmentLinks = 64;
inline constexpr size_t kMaxDevelopmentLinkBytes = 1048576;
inline constexpr size_t kMaxDevelopmentFiles = 4096;
inline constexpr int64_t kMaxDevelopmentBytes = int64_t{256} << 20;
// How long one project's listing is reused after a successful scan.
inline constexpr std::chrono::milliseconds kDevelopmentRescan{500};

// One link file, <id>.json in the link folder.
struct developmentLink {
  // Absolute path of the linked folder, with every link in it resolved.
  std::string Source;
  // The folder's manifest as read and validated when the link was made.
  extensions::Manifest Manifest;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("source", &developmentLink::Source), Field("manifest", &developmentLink::Manifest));
  }
};

// What the last scan knew of one tracked file.
struct developmentFile {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  // SHA-256 of the content, 64 lower-case hex digits.
  std::string digest;
};

// Per-link state of the cache.
struct developmentCacheEntry {
  // The folder the state below describes.
  std::string source;
  // Keyed by the path relative to the folder with "/" separators, in byte order.
  std::map<std::string, developmentFile> files;
  std::string revision;
  std::string scriptRevision;
  std::string updatedAt;
};

// One project's state in the cache.
struct developmentProject {
  // When the link folder was last scanned successfully; none before the first scan.
  std::optional<std::chrono::steady_clock::time_point> checked;
  std::vector<Record> rows;
  std::map<std::string, developmentCacheEntry> entries;
};

// <root>/.zevarizov/extensions/development.
std::string developmentDir(const std::string& root);

// Attaches the folder source (absolute, or relative to the working folder) to the
// project at root and returns the extension id the link was stored under. A link of
// that id is replaced. A folder without a valid manifest, with a symbolic link or a
// special file among its tracked entries, beyond the limits, or whose manifest names a
// missing file writes nothing.
Result<std::string> LinkDevelopment(const std::string& root, const std::string& source);
// Detaches the link of id; an id without a link is no error.
Status UnlinkDevelopment(const std::string& root, std::string_view id);
// One record per link in the order of the link files' names, enabled unless the registry holds a decision for
// its id. A damaged link file or a 65th link fails the whole listing; a linked folder
// that cannot be used now is still listed, with the reason in its Development's error.
Result<std::vector<Record>> DevelopmentRecords(const std::string& root, const RegistryFile& registry);

// A handle (O_PATH) on the linked folder at path, reached from "/" one real folder at a
// time, never through a symbolic link nor through a folder swapped between its check
// and its opening. Open files inside it with base::OpenBeneath so that neither ".." nor
// a link leads out of it.
Result<base::Fd> OpenDevelopmentRoot(const std::string& path);

// Drops root's cache entry, so the next listing scans afresh.
void invalidateDevelopment(const std::string& root);
// Walks folder, refreshing entry (made to describe folder first): digests are reused
// for files whose size and modification time are unchanged. On failure the entry keeps
// its previous state and the Development returned beside the failure carries it.
std::pair<Development, Status> inspect(developmentCacheEntry& entry, const std::string& folder);

namespace internal {
// Test seams; unset in the product. The clock replaces the one the rescan interval is
// measured with; the hook runs in OpenDevelopmentRoot between the check of each
// element and its opening, given the folder path up to and including that element.
// Set them only while nothing else lists or opens.
void setDevelopmentClockForTest(std::function<std::chrono::steady_clock::time_point()> clock);
void setOpenDevelopmentRootHookForTest(std::function<void(const std::string& element_path)> hook);
}  // namespace internal

}  // namespace zar::extensions
