#include "maps/archive.h"

#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace zar::maps {
namespace {

uint64_t getU(std::string_view b, size_t off, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t(uint8_t(b[off + i])) << (8 * i);
  return v;
}
int32_t getI32(std::string_view b, size_t off) { return std::bit_cast<int32_t>(uint32_t(getU(b, off, 4))); }

void putU(std::string& b, size_t off, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[off + i] = char(uint8_t(v >> (8 * i)));
}
void putI32(std::string& b, size_t off, int32_t v) { putU(b, off, std::bit_cast<uint32_t>(v), 4); }

Error unsupported(uint8_t compression) {
  return Errorf("maps: unsupported directory compression %d", int(compression));
}

Error zlibError(const z_stream& zs, int rc) {
  return Error(zs.msg ? std::string(zs.msg) : std::string(zError(rc)));
}

Result<std::string> gunzip(std::string_view in, size_t limit) {
  z_stream zs{};
  if (int rc = inflateInit2(&zs, 16 + MAX_WBITS); rc != Z_OK) return Fail(zlibError(zs, rc));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = ::inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      Error e = rc == Z_BUF_ERROR ? Error(std::string("unexpected EOF")) : zlibError(zs, rc);
      inflateEnd(&zs);
      return Fail(e);
    }
    size_t got = sizeof buf - zs.avail_out;
    if (out.size() + got > limit) {
      inflateEnd(&zs);
      return Fail(ErrDirTooLarge);
    }
    out.append(buf, got);
  }
  inflateEnd(&zs);
  return out;
}

Result<std::string> gzip(std::string_view in) {
  z_stream zs{};
  if (int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
    return Fail(zlibError(zs, rc));
  std::string out(deflateBound(&zs, uLong(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = ::deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    Error e = zlibError(zs, rc);
    deflateEnd(&zs);
    return Fail(e);
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

uint64_t firstID(uint8_t z) { return ((uint64_t{1} << (2 * z)) - 1) / 3; }

}  // namespace

Result<header> parseHeader(std::string_view b) {
  if (b.size() < kHeaderLen) return Fail(ErrNotPMTiles);
  header h;
  h.RootOffset = getU(b, 8, 8);
  h.RootLength = getU(b, 16, 8);
  h.MetadataOffset = getU(b, 24, 8);
  h.MetadataLength = getU(b, 32, 8);
  h.LeafDirectoryOffset = getU(b, 40, 8);
  h.LeafDirectoryLength = getU(b, 48, 8);
  h.TileDataOffset = getU(b, 56, 8);
  h.TileDataLength = getU(b, 64, 8);
  h.AddressedTilesCount = getU(b, 72, 8);
  h.TileEntriesCount = getU(b, 80, 8);
  h.TileContentsCount = getU(b, 88, 8);
  h.Clustered = uint8_t(b[96]);
  h.InternalCompression = uint8_t(b[97]);
  h.TileCompression = uint8_t(b[98]);
  h.TileType = uint8_t(b[99]);
  h.MinZoom = uint8_t(b[100]);
  h.MaxZoom = uint8_t(b[101]);
  h.MinLonE7 = getI32(b, 102);
  h.MinLatE7 = getI32(b, 106);
  h.MaxLonE7 = getI32(b, 110);
  h.MaxLatE7 = getI32(b, 114);
  h.CenterZoom = uint8_t(b[118]);
  h.CenterLonE7 = getI32(b, 119);
  h.CenterLatE7 = getI32(b, 123);
  return h;
}

std::string serializeHeader(const header& h) {
  std::string b(kHeaderLen, '\0');
  std::memcpy(b.data(), "PMTiles", 7);
  b[7] = 3;
  putU(b, 8, h.RootOffset, 8);
  putU(b, 16, h.RootLength, 8);
  putU(b, 24, h.MetadataOffset, 8);
  putU(b, 32, h.MetadataLength, 8);
  putU(b, 40, h.LeafDirectoryOffset, 8);
  putU(b, 48, h.LeafDirectoryLength, 8);
  putU(b, 56, h.TileDataOffset, 8);
  putU(b, 64, h.TileDataLength, 8);
  putU(b, 72, h.AddressedTilesCount, 8);
  putU(b, 80, h.TileEntriesCount, 8);
  putU(b, 88, h.TileContentsCount, 8);
  b[96] = char(h.Clustered);
  b[97] = char(h.InternalCompression);
  b[98] = char(h.TileCompression);
  b[99] = char(h.TileType);
  b[100] = char(h.MinZoom);
  b[101] = char(h.MaxZoom);
  putI32(b, 102, h.MinLonE7);
  putI32(b, 106, h.MinLatE7);
  putI32(b, 110, h.MaxLonE7);
  putI32(b, 114, h.MaxLatE7);
  b[118] = char(h.CenterZoom);
  putI32(b, 119, h.CenterLonE7);
  putI32(b, 123, h.CenterLatE7);
  return b;
}

Result<std::string> inflate(std::string_view bytes, uint8_t compression) {
  if (compression == kCompressNone) return std::string(bytes);
  if (compression == kCompressGzip) return gunzip(bytes, kMaxDirBytes);
  return Fail(unsupported(compression));
}

Result<std::string> deflate(std::string_view bytes, uint8_t compression) {
  if (compression == kCompressNone) return std::string(bytes);
  if (compression == kCompressGzip) return gzip(bytes);
  return Fail(unsupported(compression));
}

Result<uint64_t> readVarint(std::string_view data, size_t& pos) {
  uint64_t v = 0;
  for (unsigned i = 0;; ++i) {
    if (pos >= data.size()) return Fail(ErrEOF);
    auto byte = uint8_t(data[pos++]);
    if (i == 9 && (byte & 0x80)) return Fail(ErrVarintOverflow);
    if (7 * i < 64) v |= uint64_t(byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) return v;
  }
}

void writeVarint(std::string& out, uint64_t v) {
  while (v > 127) {
    out.push_back(char(uint8_t(v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(char(uint8_t(v)));
}

Result<std::vector<dirEntry>> decodeDir(std::string_view bytes, uint8_t compression) {
  auto raw = inflate(bytes, compression);
  if (!raw) return Fail(raw.error());
  std::string_view d = *raw;
  size_t pos = 0;
  auto n = readVarint(d, pos);
  if (!n) return Fail(n.error());
  // Each entry takes at least one byte in each of the four columns.
  if (*n > (d.size() - pos) / 4) return Fail(ErrDirCount);
  std::vector<dirEntry> es(*n);
  uint64_t id = 0;
  for (auto& e : es) {
    auto v = readVarint(d, pos);
    if (!v) return Fail(v.error());
    id += *v;
    e.TileID = id;
  }
  for (auto& e : es) {
    auto v = readVarint(d, pos);
    if (!v) return Fail(v.error());
    e.RunLen = uint32_t(*v);
  }
  for (auto& e : es) {
    auto v = readVarint(d, pos);
    if (!v) return Fail(v.error());
    e.Length = uint32_t(*v);
  }
  for (size_t i = 0; i < es.size(); ++i) {
    auto v = readVarint(d, pos);
    if (!v) return Fail(v.error());
    es[i].Offset = (i > 0 && *v == 0) ? es[i - 1].Offset + es[i - 1].Length : *v - 1;
  }
  return es;
}

Result<std::string> encodeDir(std::span<const dirEntry> es, uint8_t compression) {
  if (compression != kCompressNone && compression != kCompressGzip) return Fail(unsupported(compression));
  std::string b;
  writeVarint(b, es.size());
  uint64_t last = 0;
  for (const auto& e : es) {
    writeVarint(b, e.TileID - last);
    last = e.TileID;
  }
  for (const auto& e : es) writeVarint(b, e.RunLen);
  for (const auto& e : es) writeVarint(b, e.Length);
  for (size_t i = 0; i < es.size(); ++i) {
    bool follows = i > 0 && es[i].Offset == es[i - 1].Offset + es[i - 1].Length;
    writeVarint(b, follows ? 0 : es[i].Offset + 1);
  }
  return deflate(b, compression);
}

Result<directories> encodeDirectories(std::span<const dirEntry> es, uint8_t compression) {
  auto whole = encodeDir(es, compression);
  if (!whole) return Fail(whole.error());
  if (whole->size() <= kMaxRootLen) return directories{std::move(*whole), {}};
  directories out;
  std::vector<dirEntry> root;
  for (size_t i = 0; i < es.size(); i += kLeafChunk) {
    auto chunk = es.subspan(i, std::min(kLeafChunk, es.size() - i));
    auto leaf = encodeDir(chunk, compression);
    if (!leaf) return Fail(leaf.error());
    root.push_back({chunk.front().TileID, out.Leaves.size(), uint32_t(leaf->size()), 0});
    out.Leaves += *leaf;
  }
  auto r = encodeDir(root, compression);
  if (!r) return Fail(r.error());
  if (r->size() > kMaxRootLen) return Fail(ErrRootTooLarge);
  out.Root = std::move(*r);
  return out;
}

uint64_t zxyToID(uint8_t z, uint32_t x, uint32_t y) {
  if (z == 0) return 0;
  uint64_t id = firstID(z);
  for (uint64_t s = uint64_t{1} << (z - 1); s > 0; s >>= 1) {
    uint64_t rx = (x & s) ? 1 : 0;
    uint64_t ry = (y & s) ? 1 : 0;
    id += s * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        x = uint32_t(s - 1 - x);
        y = uint32_t(s - 1 - y);
      }
      std::swap(x, y);
    }
  }
  return id;
}

std::tuple<uint8_t, uint32_t, uint32_t> idToZxy(uint64_t id) {
  // 3*id+1 overflows only beyond zoom 31, which no tile id of a real archive reaches.
  auto z = uint8_t((std::bit_width(3 * id + 1) - 1) / 2);
  uint64_t t = id - firstID(z);
  uint64_t x = 0, y = 0;
  for (uint64_t s = 1; s < (uint64_t{1} << z); s <<= 1) {
    uint64_t rx = (t >> 1) & 1;
    uint64_t ry = (t ^ rx) & 1;
    if (ry == 0) {
      if (rx == 1) {
        x = s - 1 - x;
        y = s - 1 - y;
      }
      std::swap(x, y);
    }
    x += s * rx;
    y += s * ry;
    t >>= 2;
  }
  return {z, uint32_t(x), uint32_t(y)};
}

bounds tileBounds(uint8_t z, uint32_t x, uint32_t y) {
  double n = z >= 32 ? 0.0 : double(uint64_t{1} << z);
  auto lat = [n](double row) {
    return std::atan(std::sinh(std::numbers::pi * (1 - 2 * row / n))) * 180 / std::numbers::pi;
  };
  return {double(x) / n * 360 - 180, lat(double(y) + 1), (double(x) + 1) / n * 360 - 180, lat(double(y))};
}

}  // namespace zar::maps
