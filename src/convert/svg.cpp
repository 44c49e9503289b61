#include "convert/svg.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "convert/formats.h"
#include "convert/native.h"
#include "convert/run.h"

namespace zar::convert {
namespace {

inline const char* kNoSize = "%w: SVG has no width, height or viewBox";

// Elements the rasteriser cannot draw, by lower-case local name, with the name shown.
const std::map<std::string, std::string, std::less<>> kRefused{
    {"text", "<text>"},     {"tspan", "<tspan>"},
    {"textpath", "<textPath>"}, {"filter", "<filter>"},
    {"foreignobject", "<foreignObject>"},
};

zar::Result<const zar_convert_native*> loadNative() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) {
    return Fail(Errorf("%w: %s", ErrRasteriserUnavailable, base::OsErr("readlink", "/proc/self/exe", errno).Message()));
  }
  buf.resize(static_cast<size_t>(n));
  std::string path = buf.substr(0, buf.rfind('/')) + "/" ZAR_CONVERT_NATIVE_FILE;
  // Never closed: loaded once, the module lives as long as the process.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(Errorf("%w: %s", ErrRasteriserUnavailable, dlerror()));
  auto entry = reinterpret_cast<zar_convert_native_entry>(dlsym(handle, ZAR_CONVERT_NATIVE_ENTRY));
  if (!entry) return Fail(Errorf("%w: %s", ErrRasteriserUnavailable, dlerror()));
  const zar_convert_native* api = entry();
  if (!api || api->abi != ZAR_CONVERT_NATIVE_ABI) {
    return Fail(Errorf("%w: %s: interface %d, want %d", ErrRasteriserUnavailable, path, api ? int(api->abi) : 0,
                       ZAR_CONVERT_NATIVE_ABI));
  }
  return api;
}


std::string_view localName(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

struct inspection {
  double width = 0, height = 0, vb_width = 0, vb_height = 0;
  bool seen_svg = false;
  std::optional<Error> refused;
};

int onStart(void* opaque, const char* raw, const char** attrs) {
  auto* in = static_cast<inspection*>(opaque);
  const std::string name = base::ToLowerAscii(localName(raw));
  if (auto it = kRefused.find(name); it != kRefused.end()) {
    in->refused = Errorf("%w: SVG uses %s, which this rasteriser cannot draw", ErrNothingToConvert, it->second);
    return 1;
  }
  for (const char** a = attrs; a && a[0]; a += 2) {
    if (base::ToLowerAscii(localName(a[0])) == "style" && styleHasFilter(a[1])) {
      in->refused =
          Errorf("%w: SVG uses filter in a style attribute, which this rasteriser cannot draw", ErrNothingToConvert);
      return 1;
    }
  }
  if (name == "svg" && !in->seen_svg) {
    for (const char** a = attrs; a && a[0]; a += 2) {
      const std::string attr = base::ToLowerAscii(localName(a[0]));
      if (attr == "width") in->width = SVGLength(a[1]).value_or(0);
      else if (attr == "height") in->height = SVGLength(a[1]).value_or(0);
      else if (attr == "viewbox") std::tie(in->vb_width, in->vb_height) = SVGViewBox(a[1]);
    }
    in->seen_svg = true;
  }
  return 0;
}

bool isViewBoxSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; }

}  // namespace

const zar::Result<const zar_convert_native*>& svgModule() {
  static const zar::Result<const zar_convert_native*> api = loadNative();
  return api;
}

int64_t roundSVG(double v) {
  const double r = std::round(v);  // halves away from zero
  return r < 1 ? 0 : int64_t(r);
}

std::pair<int64_t, int64_t> svgPixels(double width, double height, double vbWidth, double vbHeight) {
  if (width > 0 && height > 0) return {roundSVG(width), roundSVG(height)};
  if (vbWidth > 0 && vbHeight > 0) return {roundSVG(vbWidth), roundSVG(vbHeight)};
  return {0, 0};
}

std::optional<double> SVGLength(std::string_view v) {
  std::string s(base::TrimSpace(v));
  if (s.empty()) return std::nullopt;
  std::string lower = base::ToLowerAscii(s);
  if (lower.size() >= 2 && lower.compare(lower.size() - 2, 2, "px") == 0) {
    s = std::string(base::TrimSpace(std::string_view(s).substr(0, s.size() - 2)));
  }
  if (s.empty()) return std::nullopt;
  // strtod reads hexadecimal and "inf"/"nan" too; a plain decimal number only.
  for (char c : s) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(d) || !(d > 0)) return std::nullopt;
  return d;
}

std::pair<double, double> SVGViewBox(std::string_view v) {
  v = base::TrimSpace(v);
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && isViewBoxSpace(v[i])) ++i;
    size_t start = i;
    while (i < v.size() && !isViewBoxSpace(v[i])) ++i;
    if (i > start) fields.push_back(v.substr(start, i - start));
  }
  if (fields.size() != 4) return {0, 0};
  std::optional<double> w = SVGLength(fields[2]), h = SVGLength(fields[3]);
  if (!w || !h) return {0, 0};
  return {*w, *h};
}

bool styleHasFilter(std::string_view style) {
  for (const std::string& piece : base::Split(style, ";")) {
    size_t colon = piece.find(':');
    if (colon == std::string::npos) continue;
    if (base::ToLowerAscii(base::TrimSpace(std::string_view(piece).substr(0, colon))) == "filter") return true;
  }
  return false;
}

zar::Result<std::pair<int64_t, int64_t>> inspectSVG(std::string_view data) {
  const zar::Result<const zar_convert_native*>& api = svgModule();
  if (!api) return Fail(api.error());
  inspection in;
  int stopped = 0;
  if (!(*api)->xml_scan(data.data(), data.size(), onStart, &in, &stopped)) return Fail(ErrNothingToConvert);
  if (in.refused) return Fail(*in.refused);
  return svgPixels(in.width, in.height, in.vb_width, in.vb_height);
}

zar::Result<media::Image> decodeSVG(const std::string& path) {
  base::FileInfo st = ZAR_TRY(base::Stat(path));
  if (st.IsDir() || st.size == 0 || st.size > kMaxSourceBytes) return Fail(ErrNothingToConvert);
  std::string data = ZAR_TRY(base::ReadFileLimited(path, size_t(kMaxSourceBytes)));
  auto [w, h] = ZAR_TRY(inspectSVG(data));
  if (w == 0 || h == 0) return Fail(Errorf(kNoSize, ErrNothingToConvert));
  if (w * h > kMaxPixels) return Fail(ErrNothingToConvert);
  const zar::Result<const zar_convert_native*>& api = svgModule();
  if (!api) return Fail(api.error());
  media::Image img;
  auto sink = [](void* opaque, uint32_t width, uint32_t height) -> uint8_t* {
    auto* im = static_cast<media::Image*>(opaque);
    try {
      im->Pix.assign(size_t(width) * height * 4, 0);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    im->Width = width;
    im->Height = height;
    im->Stride = int64_t(width) * 4;
    return im->Pix.data();
  };
  const int status = (*api)->svg_draw(data.data(), data.size(), uint32_t(w), uint32_t(h), sink, &img);
  if (status == ZAR_SVG_NO_VIEWBOX) return Fail(Errorf(kNoSize, ErrNothingToConvert));
  if (status != ZAR_SVG_OK) return Fail(ErrNothingToConvert);
  return img;
}

}  // namespace zar::convert
