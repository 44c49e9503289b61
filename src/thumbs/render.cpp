#include "thumbs/render.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "convert/run.h"
#include "media/codecs.h"

namespace zar::thumbs {
namespace {

constexpr int64_t kMaxFileBytes = int64_t{512} << 20;
constexpr int64_t kMaxPixels = 125829120;
// Enough for every header the sniffing reader knows, even behind large metadata blocks.
constexpr size_t kHeaderBytes = size_t{1} << 20;
constexpr int kRenderQuality = 80;

// The extension of path's last element, lower-cased; "" when a separator comes first.
std::string lowerExt(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/' || path[i] == '\\') return {};
    if (path[i] == '.') return base::ToLowerAscii(path.substr(i));
  }
  return {};
}

struct Decoder {
  std::string_view name;
  media::StillFormat format;
};

std::optional<Decoder> byExtension(std::string_view ext) {
  using F = media::StillFormat;
  if (ext == ".jpg" || ext == ".jpeg") return Decoder{"jpeg", F::JPEG};
  if (ext == ".png") return Decoder{"png", F::PNG};
  if (ext == ".gif") return Decoder{"gif", F::GIF};
  if (ext == ".bmp") return Decoder{"bmp", F::BMP};
  if (ext == ".tif" || ext == ".tiff") return Decoder{"tiff", F::TIFF};
  if (ext == ".webp") return Decoder{"webp", F::WebP};
  return std::nullopt;
}

std::optional<Decoder> bySignature(std::string_view d) {
  using F = media::StillFormat;
  auto starts = [&](std::string_view sig) { return d.substr(0, sig.size()) == sig; };
  if (starts("\xFF\xD8\xFF")) return Decoder{"jpeg", F::JPEG};
  if (starts("\x89PNG\r\n\x1a\n")) return Decoder{"png", F::PNG};
  if (starts("GIF87a") || starts("GIF89a")) return Decoder{"gif", F::GIF};
  if (starts("BM")) return Decoder{"bmp", F::BMP};
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return Decoder{"tiff", F::TIFF};
  if (starts("RIFF") && d.size() >= 12 && d.substr(8, 4) == "WEBP") return Decoder{"webp", F::WebP};
  return std::nullopt;
}

// The decoder's text, made to begin with the decoder's name so that the stored reason
// tells which decoder refused.
Error decoderError(std::string_view name, const Error& err) {
  std::string text = err.Message();
  constexpr std::string_view kNative = "media: decode: ";
  if (base::HasPrefix(text, kNative)) text.erase(0, kNative.size());
  if (base::HasPrefix(text, "media: ")) text.erase(0, 7);
  const std::string head = std::string(name) + ":";
  if (!base::HasPrefix(text, head)) text = std::string(name) + ": " + text;
  return Error(std::move(text));
}

// JPEG keeps no alpha: colours are written premultiplied, so transparent areas are black.
media::Image premultiplied(media::Image img) {
  for (int64_t y = 0; y < img.Height; ++y) {
    uint8_t* p = img.Pix.data() + size_t(y) * size_t(img.Stride);
    for (int64_t x = 0; x < img.Width; ++x, p += 4) {
      const unsigned a = p[3];
      if (a == 255) continue;
      for (int c = 0; c < 3; ++c) p[c] = uint8_t((p[c] * a + 127) / 255);
    }
  }
  return img;
}

// Reads up to limit bytes from fd's current offset. The buffer is sized to the hint
// (the file's size) without zero-filling it; only a file that grew since its stat
// makes it grow, so the common case reads once more into a small probe, not into a
// doubled buffer.
Result<std::string> readAll(int fd, size_t limit, size_t hint) {
  std::string out;
  size_t n = 0;
  auto fill = [&](size_t want) -> Status {
    int err = 0;
    out.resize_and_overwrite(want, [&](char* buf, size_t cap) {
      while (n < cap) {
        ssize_t got = ::read(fd, buf + n, cap - n);
        if (got < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (got == 0) break;
        n += size_t(got);
      }
      return n;
    });
    if (err != 0) return Fail(base::OsErr("read", "", err));
    return {};
  };
  ZAR_CHECK(fill(std::min(limit, std::max<size_t>(hint, 1))));
  while (n == out.size() && n < limit) {
    char probe[4096];
    ssize_t got;
    do {
      got = ::read(fd, probe, std::min(sizeof probe, limit - n));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Fail(base::OsErr("read", "", errno));
    if (got == 0) break;
    out.append(probe, size_t(got));
    n += size_t(got);
    if (n < limit) ZAR_CHECK(fill(std::min(limit, out.size() * 2)));
  }
  return out;
}

// The size thumbnail gives a w x h picture at edge. A reduced decode must give the
// same size, so this follows convert's bound to the pixel.
std::pair<int64_t, int64_t> thumbSize(int64_t w, int64_t h, int64_t edge) {
  if (w <= 0 || h <= 0 || (edge >= w && edge >= h)) return {w, h};
  if (w < h) return {std::max<int64_t>(1, w * edge / h), edge};
  return {edge, std::max<int64_t>(1, h * edge / w)};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Error NeedPaintError::Err() const {
  auto holder = std::make_shared<const NeedPaintError>(*this);
  return Error(Message(), {Error(ErrNeedPaint)}, std::shared_ptr<const void>(holder, holder.get()),
               &typeid(NeedPaintError));
}

Error Refuse(std::string_view reason) {
  if (reason.empty()) return ErrNoThumbnail;
  return Errorf("%w: %s", ErrNoThumbnail, reason);
}

// Taken by value: a decoded frame is moved through, never copied.
media::Image thumbnail(media::Image img, int64_t edge) {
  if (img.Width <= 0 || img.Height <= 0 || (edge >= img.Width && edge >= img.Height)) return img;
  return convert::bound(std::move(img), edge);
}

Result<Picture> encode(std::optional<media::Image> img, std::string_view format, int64_t edge) {
  if (!img || img->Width <= 0 || img->Height <= 0) return Fail(ErrNoThumbnail);
  media::Image small = thumbnail(std::move(*img), edge);
  if (edge <= 256 || format == "jpeg") {
    std::string data = ZAR_TRY(media::EncodeJPEG(premultiplied(std::move(small)), kRenderQuality));
    return Picture{std::move(data), "image/jpeg"};
  }
  std::string data = ZAR_TRY(media::EncodePNG(small, 1));
  return Picture{std::move(data), "image/png"};
}

Result<Picture> FromImage(const media::Image& img, int64_t edge) { return encode(img, "jpeg", edge); }

Result<media::Image> decode(std::string_view data, std::string_view ext, std::string& format, int64_t edge) {
  if (ext == ".ico") {
    format = "ico";
    auto img = decodeICO(data, kMaxPixels);
    if (!img) return Fail(decoderError("ico", img.error()));
    return img;
  }
  std::optional<Decoder> dec = byExtension(ext);
  if (!dec) dec = bySignature(data);
  if (!dec) {
    format.clear();
    return Fail("unknown image format");
  }
  format = std::string(dec->name);
  Result<media::Image> img;
  if (dec->format == media::StillFormat::JPEG && edge > 0) {
    // Catmull-Rom still does the final sizing: a reduction is taken only when the
    // thumbnail drawn from it comes out exactly as large as one drawn from the whole.
    img = media::DecodeJPEGReduced(data, kMaxPixels, [edge](int64_t fw, int64_t fh, int64_t w, int64_t h) {
      return thumbSize(w, h, edge) == thumbSize(fw, fh, edge);
    });
  } else if (dec->format == media::StillFormat::PNG && edge > 0) {
    // Resampled row by row as it is decoded: the whole frame of a large PNG is never
    // held, and the thumbnail is the one drawn from the whole.
    img = media::DecodePNGScaled(data, kMaxPixels, [edge](int64_t w, int64_t h) { return thumbSize(w, h, edge); });
  } else {
    img = media::DecodeStill(data, dec->format, kMaxPixels);
  }
  if (!img) return Fail(decoderError(dec->name, img.error()));
  return img;
}

Result<Rendered> Render(const std::string& path, int64_t edge, std::string* generator) {
  std::string scratch;
  std::string& gen = generator ? *generator : scratch;
  gen.clear();
  base::FileInfo info = ZAR_TRY(base::Stat(path));
  if (info.IsDir()) return Fail(Refuse("is a directory"));
  if (info.size <= 0) return Fail(Refuse("empty file"));
  if (info.size > kMaxFileBytes) {
    return Fail(Refuse(Sprintf("file is %d bytes, limit is %d", info.size, kMaxFileBytes)));
  }
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return Fail(base::OsErr("open", path, errno));
  std::string data = ZAR_TRY(readAll(f.fd, kHeaderBytes, std::min<size_t>(kHeaderBytes, size_t(info.size))));
  if (auto size = media::StillHeaderSize(data); size && size->first * size->second > kMaxPixels) {
    return Fail(Refuse(Sprintf("%d×%d exceeds %d pixels", size->first, size->second, kMaxPixels)));
  }
  // A head shorter than its limit ended at the end of the file: it is the whole file.
  if (data.size() == kHeaderBytes) {
    if (::lseek(f.fd, 0, SEEK_SET) < 0) return Fail(base::OsErr("seek", path, errno));
    data = ZAR_TRY(readAll(f.fd, size_t(kMaxFileBytes), size_t(info.size)));
  }
  auto img = decode(data, lowerExt(path), gen, edge);
  if (!img) return Fail(Refuse(img.error().Message()));
  auto pic = encode(std::move(*img), gen, edge);
  if (!pic) return Fail(Refuse(pic.error().Message()));
  return Rendered{std::move(pic->Data), std::move(pic->Type), gen};
}

std::string FailReason(std::string_view klass, const Error* err) {
  if (klass.ends_with("-killed-worker")) return std::string(klass);
  std::string detail;
  if (err) {
    std::string text = err->Message();
    std::string_view d = base::TrimSpace(text);
    if (base::HasPrefix(d, "no thumbnail: ")) d.remove_prefix(14);
    if (base::HasPrefix(d, "no thumbnail")) d.remove_prefix(12);
    detail = std::string(base::TrimSpace(d));
  }
  if (detail.empty()) return klass.empty() ? std::string("unsupported") : std::string(klass);
  std::string reason;
  const std::string k(klass);
  if (klass.empty() || klass == "not-a-picture" || detail == klass || base::HasPrefix(detail, k + ":") ||
      base::HasPrefix(detail, k + " ")) {
    reason = std::move(detail);
  } else {
    reason = k + ": " + detail;
  }
  if (reason.size() > 400) reason.resize(400);
  return reason;
}

std::string FailMessage(std::string_view r) {
  if (r.empty()) return "no thumbnail";
  for (std::string_view d : {"bmp", "gif", "png", "jpeg", "tiff", "webp"}) {
    if (r == d) return std::string(r) + " decoder refused this file";
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kMessages{{
      {"image", "this format is drawn by the browser, not here"},
      {"still", "the still decoder refused this file"},
      {"raster", "the worker that draws photographs refused this file"},
      {"pdf-page", "could not draw the first PDF page"},
      {"unsupported", "nothing here draws this file"},
      {"video-frame", "could not draw a poster frame"},
      {"not-drawable", "nothing here draws this file"},
      {"not-a-picture", "not a still image"},
      {"executable-poster", "executable poster renderer refused this file"},
      {"still-killed-worker", "drawing this still killed two workers"},
      {"video-killed-worker", "drawing a poster killed two workers"},
      {"raster-killed-worker", "drawing this photograph killed two workers"},
      {"executable-poster-killed-worker", "drawing an executable poster killed two workers"},
      {"", ""},
  }};
  for (const auto& [reason, message] : kMessages) {
    if (!reason.empty() && r == reason) return std::string(message);
  }
  return std::string(r);
}

bool StaleFail(std::string_view r) {
  for (std::string_view s :
       {"bmp", "gif", "png", "jpeg", "tiff", "webp", "image", "still", "raster", "pdf-page", "unsupported",
        "video-frame", "not-drawable", "not-a-picture", "executable-poster", "executable-poster-killed-worker",
        "card-doc", "card-zip", "card-font", "card-mail", "card-text", "card-sheet", "card-canvas", "card-slides",
        "card-sqlite"}) {
    if (r == s) return true;
  }
  return r.size() > 4 && base::HasPrefix(r, "card-") && r.find(':') == std::string_view::npos;
}

bool IsExecutablePosterGenerator(std::string_view g) { return base::HasPrefix(g, "executable-poster:"); }

Status ValidateExecutablePosterGenerator(std::string_view g) {
  if (!IsExecutablePosterGenerator(g)) return Fail("not an executable poster generator");
  for (std::string_view key : {"src=", "recipe=", "rom=", "algo=", "enc=", "be=", "rev="}) {
    if (g.find(key) == std::string_view::npos) return Fail(Errorf("missing %s", key.substr(0, key.size() - 1)));
  }
  return {};
}

}  // namespace zar::thumbs
