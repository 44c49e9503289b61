// Installing a map pack: its archive from the pack's own URL (downloaded whole), from the
// local file ZAR_MAP_FILE, or cut from the source archive; checked against its checksum
// and as PMTiles version 3; written into its pack folder through basemap.pmtiles.tmp and
// a rename, with map.json and, when one is found, the map style beside the archive.
// Runs in the caller's thread and takes no lock of its own beyond the temporary file's
// (another process installing the same pack is refused, never interleaved).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "maps/entry.h"
#include "maps/extract.h"
#include "maps/packs.h"
#include "net/client.h"

namespace zar::maps {

// The engine's sentinel too: another installation of the pack holds its temporary file.
inline const Sentinel ErrDownloadRunning{"map download already running"};
inline const Sentinel ErrNoMapFile{"maps: no ZAR_MAP_FILE"};
inline const Sentinel ErrDownloadTooBig{"maps: download exceeds 2 GiB"};

inline constexpr int64_t kMaxDownload = int64_t{2} << 30;
inline constexpr size_t kMaxStyle = size_t{4} << 20;

namespace internal {
// The most bytes a download may have; tests lower it to send no 2 GiB body.
inline std::atomic<int64_t> downloadCap{kMaxDownload};
// Told the bytes written so far after each part of basemap.pmtiles.tmp; the crash tests
// stop a writer there. Unset outside tests.
inline std::function<void(size_t)> writeHook;
}  // namespace internal

// Installs the catalogue pack name. On success the row has the catalogue's name, label,
// licence and attribution, source "disk", present and downloadable, the archive's size
// and whether a style.json is there now; on failure it is empty.
Result<Info> DownloadProgress(const std::string& root, std::string_view name, std::string_view source,
                              const std::vector<Entry>& configured, const ProgressFunc& progress);
// The archive of a catalogue row: its URL (then ZAR_MAP_FILE), or ZAR_MAP_FILE (then an
// extraction from source, ZAR_MAP_SOURCE or the default source archive).
Result<std::string> fetchPack(std::string_view source, const ProgressFunc& progress, const Entry& row);
// The whole body of url (status 200 only), told (bytes so far, declared length or -1).
Result<std::string> fetchHTTP(const std::string& url, std::string_view sha256, const ProgressFunc& progress);
// The whole file ZAR_MAP_FILE names, told (size, size) once.
Result<std::string> readLocal(std::string_view sha256, const ProgressFunc& progress);
// bytes when sha256 is empty or names their digest in any letter case; else
// "map checksum mismatch: LABEL".
Result<std::string> checkSHA(std::string bytes, std::string_view sha256, std::string_view label);
// Best effort: the style.json beside ZAR_MAP_FILE, else the one beside the archive URL,
// written as the pack's when it looks like a map style.
void fetchSiblingStyle(const std::string& packDir, std::string_view archiveURL);
// A JSON object with "version" the number 8 and a "layers" member.
bool looksLikeStyle(std::string_view bytes);

// A body read through which every read is told (bytes so far, total).
struct progressReader {
  net::OpenedResponse* R = nullptr;
  int64_t N = 0;
  int64_t Total = -1;
  ProgressFunc Progress;

  Result<size_t> Read(char* buf, size_t n);
};

}  // namespace zar::maps
