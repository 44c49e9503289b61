// The SVG module: expat for the strict first reading, librsvg over cairo for drawing.
// A document is parsed from memory with no base location, so librsvg loads nothing it
// references (files, other documents, URLs): only what the document itself holds is
// drawn. librsvg's own limits on document size and nesting stay on.
#include <cairo.h>
#include <expat.h>
#include <librsvg/rsvg.h>
#include <limits.h>
#include <string.h>

#include "convert/native.h"

namespace {

struct scan {
  zar_xml_start start;
  void* opaque;
  XML_Parser parser;
  int stopped;
};

void onStart(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto* s = static_cast<scan*>(user);
  if (s->stopped) return;
  if (s->start(s->opaque, name, attrs)) {
    s->stopped = 1;
    XML_StopParser(s->parser, XML_FALSE);
  }
}

// Feeds the whole document in pieces the parser's int length can hold; 1 when it was
// read to the end or a handler stopped it on purpose (stopped), 0 on a fault.
int parseAll(XML_Parser p, const char* data, size_t size, const int& stopped) {
  size_t at = 0;
  do {
    const size_t n = size - at > size_t(INT_MAX / 2) ? size_t(INT_MAX / 2) : size - at;
    const bool last = at + n == size;
    if (XML_Parse(p, data + at, int(n), last) != XML_STATUS_OK) return stopped ? 1 : 0;
    at += n;
  } while (at < size);
  return 1;
}

int xmlScan(const char* data, size_t size, zar_xml_start start, void* opaque, int* stopped) {
  *stopped = 0;
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) return 0;
  scan s{start, opaque, p, 0};
  XML_SetUserData(p, &s);
  XML_SetStartElementHandler(p, onStart);
  const int ok = parseAll(p, data, size, s.stopped);
  XML_ParserFree(p);
  *stopped = s.stopped;
  return ok;
}

struct walk {
  const zar_xml_events* events;
  void* opaque;
  XML_Parser parser;
  int stopped;  // by an event
  int refused;  // by the walk itself: counts as a tokenizer error
};

// Handlers may still be called for what expat read before it noticed the stop.
bool halted(const walk* w) { return w->stopped || w->refused; }

void stopBy(walk* w, int answer) {
  if (answer) {
    w->stopped = 1;
    XML_StopParser(w->parser, XML_FALSE);
  }
}

void refuse(walk* w) {
  w->refused = 1;
  XML_StopParser(w->parser, XML_FALSE);
}

void onWalkStart(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto* w = static_cast<walk*>(user);
  if (!halted(w) && w->events->start) stopBy(w, w->events->start(w->opaque, name, attrs));
}

void onWalkEnd(void* user, const XML_Char* name) {
  auto* w = static_cast<walk*>(user);
  if (!halted(w) && w->events->end) stopBy(w, w->events->end(w->opaque, name));
}

void onWalkText(void* user, const XML_Char* data, int len) {
  auto* w = static_cast<walk*>(user);
  if (!halted(w) && w->events->text && len > 0) stopBy(w, w->events->text(w->opaque, data, size_t(len)));
}

void onWalkDecl(void* user, const XML_Char*, const XML_Char* encoding, int) {
  auto* w = static_cast<walk*>(user);
  if (!halted(w) && w->events->decl) stopBy(w, w->events->decl(w->opaque, encoding));
}

void onWalkEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
  refuse(static_cast<walk*>(user));
}

void onWalkSkippedEntity(void* user, const XML_Char*, int) { refuse(static_cast<walk*>(user)); }

int xmlWalk(const char* data, size_t size, const zar_xml_events* events, void* opaque, int* stopped) {
  *stopped = 0;
  // Told the document is UTF-8, expat ignores the declared encoding instead of
  // converting from it; decl sees the name and refuses what is not UTF-8.
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (!p) return 0;
  walk w{events, opaque, p, 0, 0};
  XML_SetUserData(p, &w);
  XML_SetElementHandler(p, onWalkStart, onWalkEnd);
  XML_SetCharacterDataHandler(p, onWalkText);
  XML_SetXmlDeclHandler(p, onWalkDecl);
  XML_SetEntityDeclHandler(p, onWalkEntityDecl);
  XML_SetSkippedEntityHandler(p, onWalkSkippedEntity);
  int ok = parseAll(p, data, size, w.stopped);
  XML_ParserFree(p);
  if (w.refused) ok = 0;
  *stopped = ok ? w.stopped : 0;
  return ok;
}

int svgDraw(const char* data, size_t size, uint32_t width, uint32_t height, zar_svg_pixels_sink sink,
            void* opaque) {
  GError* err = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(data), gsize(size), &err);
  if (err) g_error_free(err);
  if (!h) return ZAR_SVG_PARSE;
  gboolean has_w = FALSE, has_h = FALSE, has_vb = FALSE;
  RsvgLength lw, lh;
  RsvgRectangle vb{0, 0, 0, 0};
  rsvg_handle_get_intrinsic_dimensions(h, &has_w, &lw, &has_h, &lh, &has_vb, &vb);
  double vbw = has_vb ? vb.width : 0, vbh = has_vb ? vb.height : 0;
  if (!has_vb) {
    // Without a view box the document's own size in pixels is its box.
    gdouble pw = 0, ph = 0;
    if (rsvg_handle_get_intrinsic_size_in_pixels(h, &pw, &ph)) vbw = pw, vbh = ph;
  }
  if (!(vbw > 0) || !(vbh > 0)) {
    g_object_unref(h);
    return ZAR_SVG_NO_VIEWBOX;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    g_object_unref(h);
    return ZAR_SVG_FAILED;
  }
  cairo_t* cr = cairo_create(surface);
  // Each axis on its own: the document's aspect-ratio preference is not applied. The
  // viewport has the view box's own proportions, so librsvg's fitting is the identity.
  cairo_scale(cr, double(width) / vbw, double(height) / vbh);
  RsvgRectangle viewport{0, 0, vbw, vbh};
  gboolean drawn = rsvg_handle_render_document(h, cr, &viewport, &err);
  if (err) g_error_free(err);
  cairo_destroy(cr);
  g_object_unref(h);
  cairo_surface_flush(surface);
  int status = ZAR_SVG_FAILED;
  uint8_t* out = drawn ? sink(opaque, width, height) : nullptr;
  if (out) {
    const unsigned char* px = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (uint32_t y = 0; y < height; ++y) {
      const uint32_t* row = reinterpret_cast<const uint32_t*>(px + size_t(y) * size_t(stride));
      uint8_t* o = out + size_t(y) * width * 4;
      for (uint32_t x = 0; x < width; ++x, o += 4) {
        // Cairo's pixels are native-endian premultiplied ARGB words.
        const uint32_t v = row[x];
        const unsigned a = v >> 24;
        const unsigned c[3] = {v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF};
        for (int k = 0; k < 3; ++k) {
          unsigned u = a == 0 ? 0 : (c[k] * 255 + a / 2) / a;
          o[k] = uint8_t(u > 255 ? 255 : u);
        }
        o[3] = uint8_t(a);
      }
    }
    status = ZAR_SVG_OK;
  }
  cairo_surface_destroy(surface);
  return status;
}

const zar_convert_native kTable = {ZAR_CONVERT_NATIVE_ABI, xmlScan, xmlWalk, svgDraw};

}  // namespace

extern "C" const zar_convert_native* zar_convert_native_v1(void) { return &kTable; }
