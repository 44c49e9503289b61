#include "convert/markup.h"

#include <cstring>
#include <new>
#include <vector>

#include "convert/native.h"
#include "convert/svg.h"

namespace zar::convert {
namespace {

// Carries the events across the module's C boundary; the attribute list is reused
// from element to element.
struct reading {
  XMLEvents* events;
  std::vector<XMLAttribute> attrs;
};

// An answer of false stops the reading; so does a failed allocation, which must not
// unwind through the module's C frames.
int readStart(void* opaque, const char* name, const char** attrs) {
  auto* r = static_cast<reading*>(opaque);
  try {
    r->attrs.clear();
    for (const char** a = attrs; a && a[0]; a += 2) r->attrs.push_back({a[0], a[1]});
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return r->events->StartElement(name, r->attrs) ? 0 : 1;
}

int readEnd(void* opaque, const char* name) { return static_cast<reading*>(opaque)->events->EndElement(name) ? 0 : 1; }

int readText(void* opaque, const char* data, size_t size) {
  return static_cast<reading*>(opaque)->events->Text(std::string_view(data, size)) ? 0 : 1;
}

int readDecl(void* opaque, const char* encoding) {
  return static_cast<reading*>(opaque)->events->Declaration(encoding ? encoding : "") ? 0 : 1;
}

const zar_xml_events kEvents{readStart, readEnd, readText, readDecl};

}  // namespace

zar::Result<bool> ReadXML(std::string_view text, XMLEvents& events) {
  const Result<const zar_convert_native*>& api = svgModule();
  if (!api) return Fail(api.error());
  reading r{&events, {}};
  int stopped = 0;
  if (!(*api)->xml_walk(text.data(), text.size(), &kEvents, &r, &stopped)) return Fail(ErrNotXML);
  return !stopped;
}

zar::Status DrawSVG(std::string_view data, uint32_t width, uint32_t height) {
  const Result<const zar_convert_native*>& api = svgModule();
  if (!api) return Fail(api.error());
  std::vector<uint8_t> pixels;
  auto sink = [](void* opaque, uint32_t w, uint32_t h) -> uint8_t* {
    auto* px = static_cast<std::vector<uint8_t>*>(opaque);
    try {
      px->resize(size_t(w) * h * 4);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return px->data();
  };
  if ((*api)->svg_draw(data.data(), data.size(), width, height, sink, &pixels) != ZAR_SVG_OK) return Fail(ErrNotDrawn);
  return {};
}

}  // namespace zar::convert
