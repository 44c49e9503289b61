// The built-in raster half of conversion: still decoding by format, bounding, laying on
// white, and the encoders of the raster targets.
#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <optional>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "convert/run.h"
#include "media/codecs.h"
#include "media/engines.h"
#include "media/scale.h"

namespace zar::convert {
namespace {

using media::Image;

const uint8_t* pixelRow(const Image& img, int64_t y) { return img.Pix.data() + size_t(y) * size_t(img.Stride); }

bool opaque(const Image& img) {
  for (int64_t y = 0; y < img.Height; ++y) {
    const uint8_t* p = pixelRow(img, y);
    for (int64_t x = 0; x < img.Width; ++x) {
      if (p[4 * x + 3] != 255) return false;
    }
  }
  return true;
}

media::StillFormat stillFormatOf(const Format& f, bool& ok) {
  ok = true;
  if (f == "bmp") return media::StillFormat::BMP;
  if (f == "gif") return media::StillFormat::GIF;
  if (f == "png") return media::StillFormat::PNG;
  if (f == "jpeg") return media::StillFormat::JPEG;
  if (f == "tiff") return media::StillFormat::TIFF;
  if (f == "webp") return media::StillFormat::WebP;
  ok = false;
  return media::StillFormat::PNG;
}

void put16(std::string& s, uint32_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8 & 0xFF));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// The Plan 9 colour map: 4 levels of red, green and blue, each cell subdivided into
// 4 shades, 256 colours in all.
const std::array<std::array<uint8_t, 3>, 256>& plan9() {
  static const auto table = [] {
    std::array<std::array<uint8_t, 3>, 256> p{};
    for (int r = 0, i = 0; r != 4; ++r) {
      for (int v = 0; v != 4; ++v, i += 16) {
        for (int g = 0, j = v - r; g != 4; ++g) {
          for (int b = 0; b != 4; ++b, ++j) {
            int den = std::max({r, g, b});
            std::array<uint8_t, 3> c{};
            if (den == 0) {
              c = {uint8_t(0x11 * v), uint8_t(0x11 * v), uint8_t(0x11 * v)};
            } else {
              int num = 0x11 * (4 * den + v);
              c = {uint8_t(r * num / den), uint8_t(g * num / den), uint8_t(b * num / den)};
            }
            p[size_t(i + (j & 0x0f))] = c;
          }
        }
      }
    }
    return p;
  }();
  return table;
}

int nearestPlan9(int r, int g, int b) {
  const auto& p = plan9();
  int best = 0;
  int64_t best_d = INT64_MAX;
  for (int i = 0; i < 256; ++i) {
    int64_t dr = r - p[size_t(i)][0], dg = g - p[size_t(i)][1], db = b - p[size_t(i)][2];
    int64_t d = dr * dr + dg * dg + db * db;
    if (d < best_d) best_d = d, best = i;
  }
  return best;
}

}  // namespace

int pageIndex(const Options& o) { return o.Page <= 1 ? 0 : o.Page - 1; }

int dpi(const Options& o) {
  if (o.DPI <= 0) return kDefaultDPI;
  return o.DPI > kMaxDPI ? kMaxDPI : o.DPI;
}

Image bound(Image img, int64_t edge) {
  const int64_t w = img.Width, h = img.Height;
  if (edge <= 0 || w <= 0 || h <= 0 || (w <= edge && h <= edge)) return img;
  int64_t nw, nh;
  if (h > w) {
    nw = std::max<int64_t>(1, w * edge / h), nh = edge;
  } else {
    nw = edge, nh = std::max<int64_t>(1, h * edge / w);
  }
  return media::ScaleCatmullRom(img, nw, nh);
}

// Blends in place: an opaque picture, the usual case, is handed back without a copy.
Image flatten(Image img) {
  if (opaque(img)) return img;
  for (int64_t y = 0; y < img.Height; ++y) {
    uint8_t* d = img.Pix.data() + size_t(y) * size_t(img.Stride);
    for (int64_t x = 0; x < img.Width * 4; x += 4) {
      const unsigned a = d[x + 3];
      for (int c = 0; c < 3; ++c) d[x + c] = uint8_t((d[x + c] * a + 255 * (255 - a) + 127) / 255);
      d[x + 3] = 255;
    }
  }
  return img;
}

namespace {

// A PNG read from its file a piece at a time as the decoder needs it, so its bytes are
// never held beside the picture; none for an interlaced one.
zar::Result<std::optional<Image>> decodePNGFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  int64_t total = 0;
  const std::function<int64_t(uint8_t*, size_t)> read = [&](uint8_t* buf, size_t n) -> int64_t {
    for (;;) {
      const ssize_t got = ::read(fd, buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      total += got;
      // The file may have grown since it was measured.
      return total > kMaxSourceBytes ? -1 : int64_t(got);
    }
  };
  zar::Result<std::optional<Image>> img = media::DecodePNGFrom(read, kMaxPixels);
  ::close(fd);
  if (!img) return Fail(ErrNothingToConvert);
  return img;
}

}  // namespace

zar::Result<Image> decodeStill(const std::string& path, const Format& from) {
  base::FileInfo st = ZAR_TRY(base::Stat(path));
  if (st.IsDir() || st.size == 0 || st.size > kMaxSourceBytes) return Fail(ErrNothingToConvert);
  if (from == "png") {
    std::optional<Image> img = ZAR_TRY(decodePNGFile(path));
    if (img) return std::move(*img);
  }
  std::string data = ZAR_TRY(base::ReadFileLimited(path, size_t(kMaxSourceBytes)));
  if (data.empty()) return Fail(ErrNothingToConvert);
  // The header alone tells an oversized picture before any pixel is decoded; without a
  // readable header the decoder decides.
  if (auto size = media::StillHeaderSize(data); size && size->first * size->second > kMaxPixels) {
    return Fail(ErrNothingToConvert);
  }
  bool known = false;
  const media::StillFormat format = stillFormatOf(from, known);
  if (!known) return Fail(ErrNothingToConvert);
  zar::Result<Image> img = media::DecodeStill(data, format, kMaxPixels);
  if (!img) return Fail(ErrNothingToConvert);
  return img;
}

std::string encodeBMP(const Image& img) {
  const bool alpha = !opaque(img);
  const uint32_t w = uint32_t(img.Width), h = uint32_t(img.Height);
  const uint32_t row = alpha ? w * 4 : (w * 3 + 3) & ~3u;
  const uint32_t header = alpha ? 108 : 40;
  const uint32_t offset = 14 + header;
  std::string out;
  out.reserve(offset + size_t(row) * h);
  out += "BM";
  put32(out, offset + row * h);
  put32(out, 0);
  put32(out, offset);
  put32(out, header);
  put32(out, w);
  put32(out, h);  // positive: rows bottom-up
  put16(out, 1);
  put16(out, alpha ? 32 : 24);
  put32(out, alpha ? 3 : 0);  // BI_BITFIELDS for the alpha mask, else BI_RGB
  put32(out, row * h);
  put32(out, 2835);  // 72 DPI
  put32(out, 2835);
  put32(out, 0);
  put32(out, 0);
  if (alpha) {
    put32(out, 0x00FF0000);
    put32(out, 0x0000FF00);
    put32(out, 0x000000FF);
    put32(out, 0xFF000000);
    out += "BGRs";  // LCS_WINDOWS_COLOR_SPACE, little-endian 'sRGB'
    out.append(48, '\0');  // endpoints and gamma, unused for sRGB
  }
  std::string line(row, '\0');
  for (int64_t y = img.Height - 1; y >= 0; --y) {
    const uint8_t* p = pixelRow(img, y);
    for (uint32_t x = 0; x < w; ++x, p += 4) {
      if (alpha) {
        line[4 * x] = char(p[2]), line[4 * x + 1] = char(p[1]), line[4 * x + 2] = char(p[0]), line[4 * x + 3] = char(p[3]);
      } else {
        line[3 * x] = char(p[2]), line[3 * x + 1] = char(p[1]), line[3 * x + 2] = char(p[0]);
      }
    }
    out += line;
  }
  return out;
}

zar::Result<std::string> encodeGIF(const Image& img) {
  const int64_t w = img.Width, h = img.Height;
  std::vector<uint8_t> idx(size_t(w) * size_t(h));
  // Own colours first: a picture of at most 256 colours (fully transparent ones counted
  // as one) keeps them exactly.
  std::unordered_map<uint32_t, int> colours;
  std::vector<uint8_t> palette;
  int transparent = -1;
  bool exact = true;
  for (int64_t y = 0; y < h && exact; ++y) {
    const uint8_t* p = pixelRow(img, y);
    for (int64_t x = 0; x < w; ++x, p += 4) {
      if (p[3] != 0 && p[3] != 255) {
        exact = false;
        break;
      }
      const uint32_t key = p[3] == 0 ? 0 : (uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]) | 0x1000000u;
      auto it = colours.find(key);
      if (it == colours.end()) {
        if (colours.size() == 256) {
          exact = false;
          break;
        }
        it = colours.emplace(key, int(colours.size())).first;
        if (p[3] == 0) {
          transparent = it->second;
          palette.insert(palette.end(), {0, 0, 0});
        } else {
          palette.insert(palette.end(), {p[0], p[1], p[2]});
        }
      }
      idx[size_t(y * w + x)] = uint8_t(it->second);
    }
  }
  if (exact) return media::EncodeGIF(idx, w, h, palette, transparent);
  // Floyd-Steinberg onto the Plan 9 palette, over premultiplied colour (a transparent
  // pixel counts as black, as the palette has no transparent entry).
  const auto& p9 = plan9();
  std::vector<int32_t> cur(size_t(w + 2) * 3, 0), next(size_t(w + 2) * 3, 0);
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* p = pixelRow(img, y);
    std::fill(next.begin(), next.end(), 0);
    for (int64_t x = 0; x < w; ++x) {
      int32_t want[3];
      for (int c = 0; c < 3; ++c) {
        int32_t v = int32_t(p[4 * x + c]) * p[4 * x + 3] / 255 + cur[size_t(x + 1) * 3 + size_t(c)] / 16;
        want[c] = std::clamp(v, 0, 255);
      }
      const int best = nearestPlan9(want[0], want[1], want[2]);
      idx[size_t(y * w + x)] = uint8_t(best);
      for (int c = 0; c < 3; ++c) {
        const int32_t e = want[c] - p9[size_t(best)][size_t(c)];
        cur[size_t(x + 2) * 3 + size_t(c)] += e * 7;
        next[size_t(x) * 3 + size_t(c)] += e * 3;
        next[size_t(x + 1) * 3 + size_t(c)] += e * 5;
        next[size_t(x + 2) * 3 + size_t(c)] += e;
      }
    }
    cur.swap(next);
  }
  std::vector<uint8_t> pal;
  pal.reserve(256 * 3);
  for (const auto& c : p9) pal.insert(pal.end(), c.begin(), c.end());
  return media::EncodeGIF(idx, w, h, pal, -1);
}

zar::Result<std::string> encode(const std::string& root, Image img, const Format& to) {
  zar::Result<std::string> out;
  if (to == "webp") {
    // Handed over, so the decoded picture is freed once the engine has its own.
    out = media::For(root)->EncodeStill(std::move(img), "libwebp", "zar-frames/%02d.webp");
    if (!out) return Fail(ErrNothingToConvert);
  } else if (to == "bmp") {
    out = encodeBMP(img);
  } else if (to == "gif") {
    out = encodeGIF(img);
  } else if (to == "png") {
    out = media::EncodePNG(img);
  } else if (to == "jpeg") {
    out = opaque(img) ? media::EncodeJPEG(img, kJPEGQuality) : media::EncodeJPEG(flatten(img), kJPEGQuality);
  } else if (to == "tiff") {
    out = media::EncodeTIFF(img);
  } else {
    return Fail(ErrNoRoute);
  }
  if (!out) return out;
  if (out->empty()) return Fail(ErrNothingToConvert);
  return out;
}

}  // namespace zar::convert
