#include "vision/raster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/fd.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "media/codecs.h"

namespace zar::vision {
namespace {

std::optional<media::StillFormat> formatOfExtension(std::string_view ext) {
  if (ext == ".jpg" || ext == ".jpeg") return media::StillFormat::JPEG;
  if (ext == ".png") return media::StillFormat::PNG;
  if (ext == ".gif") return media::StillFormat::GIF;
  if (ext == ".bmp") return media::StillFormat::BMP;
  if (ext == ".tif" || ext == ".tiff") return media::StillFormat::TIFF;
  if (ext == ".webp") return media::StillFormat::WebP;
  return std::nullopt;
}

std::optional<media::StillFormat> formatOfContent(std::string_view d) {
  auto starts = [&](std::string_view magic) { return base::HasPrefix(d, magic); };
  if (starts("\xFF\xD8\xFF")) return media::StillFormat::JPEG;
  if (starts("\x89PNG\r\n\x1A\n")) return media::StillFormat::PNG;
  if (starts("GIF87a") || starts("GIF89a")) return media::StillFormat::GIF;
  if (starts("BM")) return media::StillFormat::BMP;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return media::StillFormat::TIFF;
  if (d.size() >= 12 && starts("RIFF") && d.substr(8, 4) == "WEBP") return media::StillFormat::WebP;
  return std::nullopt;
}

// The text from the last '.' after the last separator, lower-cased; "" without one.
std::string extensionOf(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : base::ToLowerAscii(base.substr(dot));
}

}  // namespace

Result<embed::Image> decodeRaster(std::string_view data, std::string_view ext) {
  std::optional<media::StillFormat> f = formatOfExtension(ext);
  if (!f) f = formatOfContent(data);
  if (!f) return Fail(ErrUnsupportedRaster);
  Result<media::Image> img = media::DecodeStill(data, *f, kMaxRasterPixels);
  if (!img || img->Width <= 0 || img->Height <= 0) return Fail(ErrUnsupportedRaster);
  return embed::Image{std::move(*img)};
}

Result<embed::Image> DecodeRaster(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(base::OsErr("stat", path, errno));
  if (S_ISDIR(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxRasterFileBytes) return Fail(ErrUnsupportedRaster);
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  // Read through the descriptor the size was checked on, never past the limit, so a
  // file that grows meanwhile cannot make us hold more.
  struct stat now;
  if (::fstat(fd.Get(), &now) != 0) return Fail(base::OsErr("stat", path, errno));
  if (!S_ISREG(now.st_mode) || now.st_size <= 0 || now.st_size > kMaxRasterFileBytes) {
    return Fail(ErrUnsupportedRaster);
  }
  std::string data;
  data.resize(size_t(now.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.Get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::OsErr("read", path, errno));
    if (n == 0) break;
    got += size_t(n);
  }
  data.resize(got);
  if (auto size = media::StillHeaderSize(data); size && size->first * size->second > kMaxRasterPixels) {
    return Fail(ErrUnsupportedRaster);
  }
  return decodeRaster(data, extensionOf(path));
}

}  // namespace zar::vision
