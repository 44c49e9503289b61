#include "thumbs/card.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/oserror.h"
#include "base/utf8.h"
#include "media/codecs.h"
#include "thumbs/font7x13.h"
#include "thumbs/render.h"

namespace zar::thumbs {
namespace {

constexpr int64_t kSide = 256;
constexpr int64_t kBand = 22;
constexpr int kQuality = 80;
constexpr size_t kChars = 34;
constexpr size_t kMaxLines = 12;
constexpr size_t kMaxLineBytes = 8192;
// The drawing area: from (12, 34), 232 pixels wide and, so that a tall canvas is drawn
// whole, as high as the card leaves with the same margin at the bottom.
constexpr int64_t kLeft = 12, kTop = 34, kWidth = 232, kHeight = kSide - kTop - 12;

constexpr uint8_t kBandGrey[3] = {226, 226, 226};
constexpr uint8_t kBodyGrey[3] = {244, 244, 244};
constexpr uint8_t kInk[3] = {36, 36, 36};
constexpr uint8_t kLinkGrey[3] = {90, 90, 90};

const uint8_t* cardInk() { return kInk; }

const uint8_t* nodeFill(std::string_view kind) {
  static constexpr uint8_t group[3] = {214, 214, 214}, file[3] = {70, 110, 170}, link[3] = {70, 140, 110},
                           other[3] = {70, 70, 70};
  if (kind == "group") return group;
  if (kind == "file") return file;
  if (kind == "link") return link;
  return other;
}

void setPixel(media::Image& img, int64_t x, int64_t y, const uint8_t rgb[3]) {
  if (x < 0 || y < 0 || x >= img.Width || y >= img.Height) return;
  uint8_t* p = img.Pix.data() + size_t(y * img.Stride + x * 4);
  p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2], p[3] = 255;
}

// text from its first character's baseline origin (x, baseline); one glyph per code
// point, the replacement glyph for everything outside printable ASCII.
void drawText(media::Image& img, std::string_view text, int64_t x, int64_t baseline) {
  while (!text.empty()) {
    base::Rune r = base::DecodeRune(text);
    text.remove_prefix(r.width);
    const int glyph = r.cp >= 0x20 && r.cp <= 0x7E ? int(r.cp - 0x20) : 95;
    for (int row = 0; row < 13; ++row) {
      const uint8_t bits = kFont7x13[glyph][row];
      for (int col = 0; col < 7; ++col) {
        if (bits & (0x80 >> col)) setPixel(img, x + col, baseline - 11 + row, cardInk());
      }
    }
    x += 7;
  }
}

Result<std::string> jpeg(const media::Image& img) { return media::EncodeJPEG(img, kQuality); }

int64_t absInt(int64_t v) { return v < 0 ? -v : v; }

}  // namespace

std::string clip(std::string_view text, size_t limit) {
  std::string s;
  for (char c : text) {
    if (c == '\t') {
      s += "  ";
    } else {
      s.push_back(c);
    }
  }
  if (base::RuneCount(s) <= limit) return s;
  std::string out;
  std::string_view rest = s;
  for (size_t i = 0; i + 1 < limit && !rest.empty(); ++i) {
    const size_t w = base::DecodeRune(rest).width;
    out.append(rest.substr(0, w));
    rest.remove_prefix(w);
  }
  return out + "\u2026";
}

void paintCardBackground(media::Image& img) {
  for (int64_t y = 0; y < img.Height; ++y) {
    const uint8_t* c = y < kBand ? kBandGrey : kBodyGrey;
    for (int64_t x = 0; x < img.Width; ++x) setPixel(img, x, y, c);
  }
}

media::Image newCard() {
  media::Image img;
  img.Width = img.Height = kSide;
  img.Stride = kSide * 4;
  img.Pix.assign(size_t(kSide * kSide * 4), 0);
  paintCardBackground(img);
  return img;
}

Result<std::string> DrawCard(std::string_view title, const std::vector<std::string>& lines) {
  media::Image img = newCard();
  drawText(img, clip(title, kChars), 8, 16);
  int64_t y = 38;
  for (size_t i = 0; i < lines.size() && i < kMaxLines && y <= 248; ++i, y += 16) {
    drawText(img, clip(lines[i], kChars), 8, y);
  }
  return jpeg(img);
}

Result<Lines> FirstLines(const std::string& path, int n) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  Lines out;
  std::string buf;
  buf.reserve(1024);
  char chunk[4096];
  size_t start = 0;
  bool eof = false;
  // A line is complete once its line feed (or the end of the file) is in buf; buf never
  // holds more than kMaxLineBytes of one line.
  auto take = [&](std::string_view line) -> bool {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!base::ValidUtf8(line) || line.find('\0') != std::string_view::npos) return false;
    out.lines.emplace_back(line);
    return true;
  };
  for (;;) {
    const size_t nl = buf.find('\n', start);
    if (nl != std::string::npos) {
      if (nl - start + 1 > kMaxLineBytes) {
        out.err = Fail("line too long");
        break;
      }
      if (!take(std::string_view(buf).substr(start, nl - start))) {
        ::close(fd);
        return Fail(ErrNoThumbnail);
      }
      start = nl + 1;
      if (out.lines.size() >= size_t(std::max(n, 1))) break;
      continue;
    }
    if (eof) {
      if (start < buf.size() && !take(std::string_view(buf).substr(start))) {
        ::close(fd);
        return Fail(ErrNoThumbnail);
      }
      break;
    }
    if (buf.size() - start >= kMaxLineBytes) {
      out.err = Fail("line too long");
      break;
    }
    buf.erase(0, start);
    start = 0;
    const size_t want = std::min(sizeof chunk, kMaxLineBytes - buf.size());
    const ssize_t got = ::read(fd, chunk, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      out.err = Fail(base::OsErr("read", path, errno));
      break;
    }
    if (got == 0) {
      eof = true;
    } else {
      buf.append(chunk, size_t(got));
    }
  }
  ::close(fd);
  if (out.lines.empty()) return Fail(ErrNoThumbnail);
  return out;
}

Bounds canvasBounds(const std::vector<CanvasBox>& boxes, const std::vector<CanvasLink>& links) {
  if (boxes.empty()) return {0, 0, 1, 1};
  Bounds b{boxes[0].X, boxes[0].Y, boxes[0].X + boxes[0].W, boxes[0].Y + boxes[0].H};
  for (const CanvasBox& box : boxes) {
    b.minX = std::min(b.minX, box.X), b.minY = std::min(b.minY, box.Y);
    b.maxX = std::max(b.maxX, box.X + box.W), b.maxY = std::max(b.maxY, box.Y + box.H);
  }
  for (const CanvasLink& l : links) {
    b.minX = std::min({b.minX, l.X1, l.X2}), b.maxX = std::max({b.maxX, l.X1, l.X2});
    b.minY = std::min({b.minY, l.Y1, l.Y2}), b.maxY = std::max({b.maxY, l.Y1, l.Y2});
  }
  return b;
}

std::pair<int64_t, int64_t> Transform::operator()(int64_t x, int64_t y) const {
  return {int64_t(double(x - minX) * scale) + kLeft, int64_t(double(y - minY) * scale) + kTop};
}

Transform canvasTransform(const Bounds& b) {
  const double sx = double(kWidth) / double(std::max<int64_t>(1, b.maxX - b.minX));
  const double sy = double(kHeight) / double(std::max<int64_t>(1, b.maxY - b.minY));
  return Transform{b.minX, b.minY, std::min(sx, sy)};
}

void fillBox(media::Image& img, const CanvasBox& box, const Transform& t, const uint8_t rgb[3]) {
  auto [x0, y0] = t(box.X, box.Y);
  auto [x1, y1] = t(box.X + box.W, box.Y + box.H);
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  if (x0 == x1) x1 = x0 + 1;
  if (y0 == y1) y1 = y0 + 1;
  for (int64_t y = std::max<int64_t>(y0, 0); y < std::min(y1, img.Height); ++y) {
    for (int64_t x = std::max<int64_t>(x0, 0); x < std::min(x1, img.Width); ++x) setPixel(img, x, y, rgb);
  }
}

void strokeLine(media::Image& img, int64_t x0, int64_t y0, int64_t x1, int64_t y1, const uint8_t rgb[3]) {
  // A line wholly to one side of the image sets no pixel; skipping it keeps far-off
  // links from costing one step per pixel of their length.
  if ((x0 < 0 && x1 < 0) || (y0 < 0 && y1 < 0) || (x0 >= img.Width && x1 >= img.Width) ||
      (y0 >= img.Height && y1 >= img.Height)) {
    return;
  }
  const int64_t dx = absInt(x1 - x0), dy = -absInt(y1 - y0);
  const int64_t sx = x1 < x0 ? -1 : 1, sy = y1 < y0 ? -1 : 1;
  int64_t err = dx + dy;
  for (;;) {
    setPixel(img, x0, y0, rgb);
    if (x0 == x1 && y0 == y1) return;
    const int64_t e2 = 2 * err;
    if (e2 >= dy) err += dy, x0 += sx;
    if (e2 <= dx) err += dx, y0 += sy;
  }
}

Result<std::string> DrawCanvas(const std::vector<CanvasBox>& boxes, const std::vector<CanvasLink>& links) {
  if (boxes.empty() && links.empty()) return DrawCard("canvas", {"empty"});
  const Transform t = canvasTransform(canvasBounds(boxes, links));
  media::Image img = newCard();
  for (const CanvasBox& b : boxes) {
    if (b.Kind == "group") fillBox(img, b, t, nodeFill(b.Kind));
  }
  for (const CanvasBox& b : boxes) {
    if (b.Kind != "group") fillBox(img, b, t, nodeFill(b.Kind));
  }
  for (const CanvasLink& l : links) {
    auto [x0, y0] = t(l.X1, l.Y1);
    auto [x1, y1] = t(l.X2, l.Y2);
    strokeLine(img, x0, y0, x1, y1, kLinkGrey);
  }
  return jpeg(img);
}

}  // namespace zar::thumbs
