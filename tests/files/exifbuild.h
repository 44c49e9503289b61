// Builds small TIFF blocks and JPEGs with EXIF data for the EXIF and inspector tests:
// IFDs of entries whose values are bytes or pointers to other IFDs of the same block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zar::files::testing {

struct TiffEntry {
  uint16_t tag = 0;
  uint16_t type = 2;
  uint32_t count = 0;
  std::string data;     // the value bytes, already in the block's byte order
  int ifd = -1;         // when >= 0: the value is the offset of IFD number ifd
};

class TiffBuilder {
 public:
  explicit TiffBuilder(bool little = true) : little_(little) {}

  std::string U16(uint32_t v) const {
    std::string s(2, '\0');
    s[little_ ? 0 : 1] = static_cast<char>(v & 0xff);
    s[little_ ? 1 : 0] = static_cast<char>((v >> 8) & 0xff);
    return s;
  }
  std::string U32(uint32_t v) const {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[little_ ? i : 3 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  }
  // Adds an IFD and answers its number; IFD 0 is the first added.
  int AddIFD(std::vector<TiffEntry> entries) {
    ifds_.push_back(std::move(entries));
    return static_cast<int>(ifds_.size()) - 1;
  }
  static TiffEntry Ascii(uint16_t tag, const std::string& text) {
    return TiffEntry{tag, 2, static_cast<uint32_t>(text.size() + 1), text + std::string(1, '\0')};
  }
  TiffEntry Rationals(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& rs) const {
    TiffEntry e{tag, 5, static_cast<uint32_t>(rs.size()), ""};
    for (auto [n, d] : rs) e.data += U32(n) + U32(d);
    return e;
  }
  static TiffEntry Pointer(uint16_t tag, int ifd, uint16_t type = 4) { return TiffEntry{tag, type, 1, "", ifd}; }
  TiffEntry Short(uint16_t tag, uint32_t v) const { return TiffEntry{tag, 3, 1, U16(v) + std::string(2, '\0')}; }
  TiffEntry Long(uint16_t tag, uint32_t v) const { return TiffEntry{tag, 4, 1, U32(v)}; }

  std::string Build() const {
    std::vector<uint32_t> at;
    uint32_t off = 8;
    for (const auto& ifd : ifds_) {
      at.push_back(off);
      off += 2 + 12 * static_cast<uint32_t>(ifd.size()) + 4;
    }
    std::string out = little_ ? std::string("II\x2A\x00", 4) : std::string("MM\x00\x2A", 4);
    out += U32(ifds_.empty() ? 0 : 8);
    std::string extra;
    for (const auto& ifd : ifds_) {
      out += U16(static_cast<uint32_t>(ifd.size()));
      for (const TiffEntry& e : ifd) {
        out += U16(e.tag) + U16(e.type) + U32(e.count);
        if (e.ifd >= 0) {
          out += U32(at[e.ifd]);
        } else if (e.data.size() <= 4) {
          out += e.data + std::string(4 - e.data.size(), '\0');
        } else {
          out += U32(off + static_cast<uint32_t>(extra.size()));
          extra += e.data;
        }
      }
      out += U32(0);
    }
    return out + extra;
  }

 private:
  bool little_;
  std::vector<std::vector<TiffEntry>> ifds_;
};

// A JPEG head: start of image, an APP0, an EXIF APP1 holding tiff (when not empty),
// a baseline frame header of width x height, then end of image.
inline std::string MakeJPEG(const std::string& tiff, uint32_t width, uint32_t height) {
  auto be16 = [](uint32_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; };
  std::string j = "\xFF\xD8";
  j += "\xFF\xE0" + be16(16) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
  if (!tiff.empty()) j += "\xFF\xE1" + be16(static_cast<uint32_t>(tiff.size() + 8)) + std::string("Exif\0\0", 6) + tiff;
  j += "\xFF\xC0" + be16(17) + "\x08" + be16(height) + be16(width) + "\x03" + std::string(9, '\x01');
  j += "\xFF\xD9";
  return j;
}

// The EXIF block of the camera "Acme X1", taken 2019:07:04 12:30:15, at 48/1 51/1
// 3090/100 N and 2/1 17/1 4073/100 E.
inline std::string AcmeTIFF(bool little = true) {
  TiffBuilder b(little);
  b.AddIFD({TiffBuilder::Ascii(271, "Acme"), TiffBuilder::Ascii(272, "X1"), TiffBuilder::Ascii(306, "2001:01:01 00:00:00"),
            TiffBuilder::Pointer(34665, 1), TiffBuilder::Pointer(34853, 2)});
  b.AddIFD({TiffBuilder::Ascii(36867, "2019:07:04 12:30:15")});
  b.AddIFD({TiffBuilder::Ascii(1, "N"), b.Rationals(2, {{48, 1}, {51, 1}, {3090, 100}}), TiffBuilder::Ascii(3, "E"),
            b.Rationals(4, {{2, 1}, {17, 1}, {4073, 100}})});
  return b.Build();
}

}  // namespace zar::files::testing
