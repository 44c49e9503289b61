// A reader of EXIF metadata that needs no image decoder: it finds the TIFF-structured
// block in a JPEG, a TIFF or any container with an "Exif\0\0" header and extracts the
// camera, the date taken and the GPS position. Every offset is checked before it is
// read and only IFD0, the Exif IFD and the GPS IFD are followed, each once, so no input
// can over-read or loop. Pure functions over byte buffers (ReadEXIF reads one file); thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace zar::files {

// What parseEXIF found; empty strings for what is absent.
struct EXIF {
  std::string Camera;    // make and model joined by one blank
  std::string DateTime;  // the EXIF date text as stored, trimmed
  std::string GPS;       // "48.858583 N, 2.294481 E"

  bool operator==(const EXIF&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("camera", &EXIF::Camera), json::Field("datetime", &EXIF::DateTime),
                        json::Field("gps", &EXIF::GPS));
  }
};

// How much of a file ReadEXIF reads (2 MiB) and how far the "Exif" header is searched.
inline constexpr int64_t kEXIFReadLimit = 2097152;
inline constexpr size_t kEXIFMarkerSearch = 262144;

// The EXIF of the still image rel of the volume at root, from its first 2 MiB.
Result<EXIF> ReadEXIF(std::string_view root, std::string_view rel);
// The EXIF of data; three empty strings when there is none. Never fails.
EXIF parseEXIF(std::string_view data);
// The TIFF block of data (a view into it), or nothing.
std::optional<std::string_view> exifTIFF(std::string_view data);
// The TIFF block of the first EXIF APP1 segment of a JPEG, or nothing.
std::optional<std::string_view> jpegAPP1Exif(std::string_view jpeg);
// The EXIF of a TIFF block (starting at its "II"/"MM" header).
EXIF readTIFFEXIF(std::string_view tiff);
// An EXIF or ISO date ("2019:07:04 12:30:15", fractions dropped) as a UTC time; the
// year must exceed 1800.
std::optional<base::Time> ParseEXIFTime(std::string_view text);

// One IFD entry as read.
struct tiffTag {
  uint16_t typ = 0;
  uint32_t count = 0;
  uint32_t val = 0;       // the value field in the file's byte order
  char raw[4] = {0, 0, 0, 0};  // the value field unconverted
};

// The TIFF bytes and their byte order; reads never leave the bytes.
class tiffReader {
 public:
  tiffReader(std::string_view data, bool little) : data_(data), little_(little) {}
  // The entries of the IFD at offset o (at most 64), by tag; later duplicates win.
  std::map<uint16_t, tiffTag> readIFD(uint32_t o) const;
  // The text of an entry, cut at its first zero byte and trimmed.
  std::string ascii(const tiffTag& t) const;
  // The (numerator, denominator) pairs of a RATIONAL or SRATIONAL entry.
  std::vector<std::pair<uint32_t, uint32_t>> rationals(const tiffTag& t) const;
  // "lat N, lon E" from a GPS IFD, or "".
  std::string gpsString(const std::map<uint16_t, tiffTag>& gps) const;

  uint16_t u16(size_t at) const;
  uint32_t u32(size_t at) const;

 private:
  std::string_view data_;
  bool little_;
};

// Degrees, minutes and seconds as decimal degrees with six digits, or "" for fewer than 3 pairs.
std::string dms(const std::vector<std::pair<uint32_t, uint32_t>>& pairs);

}  // namespace zar::files
