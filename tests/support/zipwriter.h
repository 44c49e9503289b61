// A ZIP writer for fixtures: stored and deflated members with chosen flags, creator,
// external attributes, and declared sizes and CRCs that may lie about the data, so
// broken and hostile archives can be made as easily as good ones. Writes plain ZIP
// (ZIP64 only in a member's directory entry, on request). Header-only; a ZipWriter belongs to one test.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zar::testing {

struct ZipFixtureMember {
  std::string name;
  std::string data;      // the member's uncompressed bytes
  uint16_t method = 0;   // 0 stored, 8 deflated (compressed here); others store data as is
  uint16_t flags = 0;    // bit 3 also writes a data descriptor after the data
  uint16_t creator = 3;  // high byte of "version made by": 3 Unix, 0 MS-DOS
  uint32_t external_attrs = 0100644u << 16;
  std::optional<uint32_t> declared_size;        // uncompressed size in both headers
  std::optional<uint32_t> declared_compressed;  // compressed size in both headers
  std::optional<uint32_t> declared_crc;
  // Sizes and offset written in the directory's ZIP64 extra field (the 32-bit fields
  // all ones), with this uncompressed size when set.
  bool zip64 = false;
  std::optional<uint64_t> declared_size64;
};

// A Unix mode as external attributes.
inline constexpr uint32_t UnixAttrs(uint32_t mode) { return mode << 16; }

// Raw deflate (no zlib header) of data at the best compression.
inline std::string Deflate(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class ZipWriter {
 public:
  // Appends a member: its local header and data now, its directory entry at Finish.
  void Add(const ZipFixtureMember& m) {
    const std::string body = m.method == 8 ? Deflate(m.data) : m.data;
    const uint32_t crc = m.declared_crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()))));
    const uint32_t csize = m.declared_compressed.value_or(static_cast<uint32_t>(body.size()));
    const uint32_t usize = m.declared_size.value_or(static_cast<uint32_t>(m.data.size()));
    const uint32_t offset = static_cast<uint32_t>(out_.size());

    put32(out_, 0x04034b50);
    put16(out_, 20);
    put16(out_, m.flags);
    put16(out_, m.method);
    put16(out_, 0);     // time
    put16(out_, 0x21);  // date: 1980-01-01
    const bool descriptor = (m.flags & 0x8) != 0;
    put32(out_, descriptor ? 0 : crc);
    put32(out_, descriptor ? 0 : csize);
    put32(out_, descriptor ? 0 : usize);
    put16(out_, static_cast<uint16_t>(m.name.size()));
    put16(out_, 0);
    out_ += m.name;
    out_ += body;
    if (descriptor) {
      put32(out_, 0x08074b50);
      put32(out_, crc);
      put32(out_, csize);
      put32(out_, usize);
    }

    put32(dir_, 0x02014b50);
    put16(dir_, static_cast<uint16_t>((m.creator << 8) | 20));
    put16(dir_, 20);
    put16(dir_, m.flags);
    put16(dir_, m.method);
    put16(dir_, 0);
    put16(dir_, 0x21);
    put32(dir_, crc);
    put32(dir_, m.zip64 ? 0xFFFFFFFFu : csize);
    put32(dir_, m.zip64 ? 0xFFFFFFFFu : usize);
    put16(dir_, static_cast<uint16_t>(m.name.size()));
    put16(dir_, m.zip64 ? 28 : 0);  // extra
    put16(dir_, 0);                 // comment
    put16(dir_, 0);                 // disk
    put16(dir_, 0);                 // internal attributes
    put32(dir_, m.external_attrs);
    put32(dir_, m.zip64 ? 0xFFFFFFFFu : offset);
    dir_ += m.name;
    if (m.zip64) {
      put16(dir_, 0x0001);
      put16(dir_, 24);
      put64(dir_, m.declared_size64.value_or(usize));
      put64(dir_, csize);
      put64(dir_, offset);
    }
    ++count_;
  }

  // A stored member with default attributes.
  void Add(std::string name, std::string data) {
    Add(ZipFixtureMember{.name = std::move(name), .data = std::move(data)});
  }

  // The archive: members, central directory and end record.
  std::string Finish() const {
    std::string zip = out_;
    const uint32_t dir_off = static_cast<uint32_t>(zip.size());
    zip += dir_;
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, static_cast<uint16_t>(count_));
    put16(zip, static_cast<uint16_t>(count_));
    put32(zip, static_cast<uint32_t>(dir_.size()));
    put32(zip, dir_off);
    put16(zip, 0);
    return zip;
  }

 private:
  static void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  }
  static void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v & 0xffff));
    put16(s, static_cast<uint16_t>(v >> 16));
  }
  static void put64(std::string& s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v));
    put32(s, static_cast<uint32_t>(v >> 32));
  }

  std::string out_;  // local headers and data so far
  std::string dir_;  // central-directory entries so far
  size_t count_ = 0;
};

}  // namespace zar::testing
