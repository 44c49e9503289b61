// Map pack folders in .zevarizov/maps: one folder per pack, named after it, holding
// basemap.pmtiles (the pack counts as installed once it exists), optionally style.json,
// and map.json. Paths, the installed checks, the pack list joining the catalogue with the
// folders on disk, and removal. Stateless; safe from any thread.
//
// The package's sentinels: ErrUnknownMap here, ErrChecksum ("map checksum mismatch",
// extract.h) and ErrNotPMTiles ("not a PMTiles archive", archive.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "maps/entry.h"

namespace zar::maps {

inline const Sentinel ErrUnknownMap{"unknown map"};

inline constexpr std::string_view kArchiveFile = "basemap.pmtiles";
inline constexpr std::string_view kStyleFile = "style.json";

// One row of the pack list.
struct Info {
  std::string Name;
  std::string Label;
  std::string Source;  // "catalogue" or "disk"
  std::string URL;
  std::string License;
  std::string Attribution;
  bool Present = false;   // installed
  bool Download = false;  // downloadable from the catalogue
  int64_t Bytes = 0;
  int64_t MaxZoom = 0;
  std::string BBox;
  bool HasStyle = false;

  bool operator==(const Info&) const = default;
  static constexpr auto JsonFields() {
    using json::Field, json::OmitEmpty;
    return json::Fields(Field("name", &Info::Name), Field("label", &Info::Label, OmitEmpty),
                        Field("source", &Info::Source), Field("url", &Info::URL, OmitEmpty),
                        Field("license", &Info::License, OmitEmpty),
                        Field("attribution", &Info::Attribution, OmitEmpty), Field("present", &Info::Present),
                        Field("download", &Info::Download), Field("bytes", &Info::Bytes, OmitEmpty),
                        Field("maxZoom", &Info::MaxZoom, OmitEmpty), Field("bbox", &Info::BBox, OmitEmpty),
                        Field("hasStyle", &Info::HasStyle, OmitEmpty));
  }
};

// The host path of the pack's basemap.pmtiles; "" when the name is refused.
std::string Path(const std::string& root, std::string_view name);
// The host path of the pack's style.json; "" when the name is refused.
std::string StylePath(const std::string& root, std::string_view name);
// The name is usable and basemap.pmtiles exists (any kind of entry).
bool OnDisk(const std::string& root, std::string_view name);
// The name is usable and style.json exists.
bool HasStyle(const std::string& root, std::string_view name);
// The catalogue rows in order (installed ones from the disk, with their size and
// header), then every other folder of .zevarizov/maps in name order. Never fails.
std::vector<Info> List(const std::string& root, const std::vector<Entry>& configured, std::string_view source);
// A present row's maximum zoom and box, where it has none, from the archive's header.
void fillArchiveMeta(Info& info, const std::string& root, std::string_view name);
// Deletes the pack folder; "unknown map: NAME" for an empty, refused, missing or
// non-folder name.
Status Remove(const std::string& root, std::string_view name);

}  // namespace zar::maps
