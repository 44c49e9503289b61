// The PMTiles version 3 codec: the 127-byte header, tile directories with their varints,
// directory compression (none or gzip), Hilbert tile ids and tile bounds. Pure functions
// without state or input/output; safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"

namespace zar::maps {

inline constexpr size_t kHeaderLen = 127;
// Header and root directory fit in the first 16 KiB of every archive written here.
inline constexpr size_t kFirstRead = 16384;
inline constexpr size_t kMaxRootLen = kFirstRead - kHeaderLen;
inline constexpr size_t kLeafChunk = 400;
// No directory of a sane archive inflates beyond this; a gzip bomb stops here.
inline constexpr size_t kMaxDirBytes = size_t{64} << 20;

// Directory and metadata compression codes.
inline constexpr uint8_t kCompressNone = 1;
inline constexpr uint8_t kCompressGzip = 2;

inline const Sentinel ErrNotPMTiles{"not a PMTiles archive"};
inline const Sentinel ErrEOF{"EOF"};
inline const Sentinel ErrVarintOverflow{"maps: varint overflow"};
inline const Sentinel ErrRootTooLarge{"maps: extract root directory too large"};
inline const Sentinel ErrDirCount{"maps: directory entry count exceeds data"};
inline const Sentinel ErrDirTooLarge{"maps: directory too large"};

// The decoded header: every field after magic and version, in file order.
struct header {
  uint64_t RootOffset = 0;
  uint64_t RootLength = 0;
  uint64_t MetadataOffset = 0;
  uint64_t MetadataLength = 0;
  uint64_t LeafDirectoryOffset = 0;
  uint64_t LeafDirectoryLength = 0;
  uint64_t TileDataOffset = 0;
  uint64_t TileDataLength = 0;
  uint64_t AddressedTilesCount = 0;
  uint64_t TileEntriesCount = 0;
  uint64_t TileContentsCount = 0;
  uint8_t Clustered = 0;
  uint8_t InternalCompression = 0;
  uint8_t TileCompression = 0;
  uint8_t TileType = 0;
  uint8_t MinZoom = 0;
  uint8_t MaxZoom = 0;
  int32_t MinLonE7 = 0;
  int32_t MinLatE7 = 0;
  int32_t MaxLonE7 = 0;
  int32_t MaxLatE7 = 0;
  uint8_t CenterZoom = 0;
  int32_t CenterLonE7 = 0;
  int32_t CenterLatE7 = 0;

  bool operator==(const header&) const = default;
};

// One directory entry: a run of tiles sharing content (RunLen >= 1) or a leaf pointer (0).
struct dirEntry {
  uint64_t TileID = 0;
  uint64_t Offset = 0;
  uint32_t Length = 0;
  uint32_t RunLen = 0;

  bool operator==(const dirEntry&) const = default;
};

// The root directory and the leaf section that encodeDirectories builds.
struct directories {
  std::string Root;
  std::string Leaves;
};

// The geographic box of a tile in degrees.
struct bounds {
  double West = 0, South = 0, East = 0, North = 0;
};

// Decodes the first 127 bytes; only the length is checked, not the magic or version.
Result<header> parseHeader(std::string_view bytes);
// The 127 bytes of h, with magic "PMTiles" and version 3.
std::string serializeHeader(const header& h);

// Compression 1 returns the input; 2 gunzips (at most kMaxDirBytes) or gzips.
Result<std::string> inflate(std::string_view bytes, uint8_t compression);
Result<std::string> deflate(std::string_view bytes, uint8_t compression);

// Reads one varint at pos, advancing it.
Result<uint64_t> readVarint(std::string_view data, size_t& pos);
void writeVarint(std::string& out, uint64_t v);

// One directory, decompressed and decoded.
Result<std::vector<dirEntry>> decodeDir(std::string_view bytes, uint8_t compression);
// One directory, encoded and compressed.
Result<std::string> encodeDir(std::span<const dirEntry> entries, uint8_t compression);
// The root directory and, when the entries do not fit in it, one level of leaves.
Result<directories> encodeDirectories(std::span<const dirEntry> entries, uint8_t compression);

// The Hilbert tile id of (z, x, y) and back.
uint64_t zxyToID(uint8_t z, uint32_t x, uint32_t y);
std::tuple<uint8_t, uint32_t, uint32_t> idToZxy(uint64_t id);
// Web Mercator bounds of a tile.
bounds tileBounds(uint8_t z, uint32_t x, uint32_t y);

}  // namespace zar::maps
