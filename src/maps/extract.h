// Cutting a map pack out of a remote PMTiles archive with HTTP range requests: the
// source's header and directories are read, the tiles up to a zoom inside a box are
// fetched one content at a time, and a new archive is assembled in memory. Runs in the
// caller's thread without shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "maps/archive.h"

namespace zar::maps {

inline const Sentinel ErrChecksum{"map checksum mismatch"};
inline const Sentinel ErrNotClustered{"maps: source archive is not clustered"};
inline const Sentinel ErrNoTiles{"maps: extract selected no tiles"};
inline const Sentinel ErrEmptyRange{"maps: empty range"};
inline const Sentinel ErrTooDeep{"maps: leaf directories nested too deep"};
inline const Sentinel ErrTooBig{"maps: extract exceeds 2 GiB"};
inline const Sentinel ErrBBoxShape{"maps: bbox must be west,south,east,north"};

// A parsed "west,south,east,north" box in degrees; Present is false for a blank text.
struct bbox {
  bool Present = false;
  double West = 0, South = 0, East = 0, North = 0;
};

// The box of text: trimmed, four comma-separated numbers, west below east and south
// below north (a box across the antimeridian is refused), not range-checked.
Result<bbox> parseBBox(std::string_view text);
// True when the tile overlaps the box with positive area; touching edges do not count.
bool tileInBBox(uint64_t id, double west, double south, double east, double north);

// Told (bytes, total). The range reads below tell (bytes just read, 0) after every
// answer with a body; extractFrom tells running sums.
using ProgressFunc = std::function<void(int64_t, int64_t)>;

// The archive cut from src: tiles up to maxZoom (negative: the source's) inside box.
// A non-empty sha256 is checked against the whole result. progress is told the bytes
// read so far and the total (0 until the tiles are gathered, then what was read plus
// the metadata and distinct contents still to read), at most every 250 ms and once at
// the end, when the two are equal.
Result<std::string> extractFrom(const std::string& src, int maxZoom, std::string_view box,
                                std::string_view sha256, const ProgressFunc& progress);
// Bytes [first, last] of url; any answer of another size is refused.
Result<std::string> rangeGet(const std::string& url, uint64_t first, uint64_t last, const ProgressFunc& progress);
// [offset, offset+length) from head when it holds them, else one range request.
Result<std::string> ensureRange(const std::string& url, std::string_view head, uint64_t offset, uint64_t length,
                                const ProgressFunc& progress);
// The tiles below limit (inside the box when present), one entry each, in walk order.
Result<std::vector<dirEntry>> gatherTiles(const std::string& url, const std::vector<dirEntry>& root, uint64_t limit,
                                          bool hasBox, const ProgressFunc& progress, double west, double south,
                                          double east, double north, const header& src);
// The archive of tiles with metadata, fetching each distinct content once.
Result<std::string> buildArchive(const std::vector<dirEntry>& tiles, std::string_view metadata, const std::string& url,
                                 uint64_t tileDataOffset, header out, const ProgressFunc& progress);

}  // namespace zar::maps
