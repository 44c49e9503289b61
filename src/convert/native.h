// Package-private: the boundary between convert and its loadable SVG module, which
// holds the XML tokenizer (expat) and the SVG rasteriser (librsvg with cairo) and sits
// beside the executable, loaded on the first SVG. Only plain C data crosses.
// Thread safety: every entry may be called from any number of threads at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ZAR_CONVERT_NATIVE_FILE "zar_convert_native.so"
#define ZAR_CONVERT_NATIVE_ENTRY "zar_convert_native_v1"
// Bumped whenever the table below changes shape, so a stale module is refused.
#define ZAR_CONVERT_NATIVE_ABI 2

extern "C" {

// Called for every start element with its raw name and a null-terminated list of
// name, value pairs; returning non-zero stops the reading. It must not throw.
typedef int (*zar_xml_start)(void* opaque, const char* name, const char** attrs);

// Called for every end element with its raw name; non-zero stops the reading.
typedef int (*zar_xml_end)(void* opaque, const char* name);
// Called with character data (text and CDATA sections, entities resolved) in pieces as
// they come, not null-terminated; non-zero stops the reading.
typedef int (*zar_xml_text)(void* opaque, const char* data, size_t size);
// Called for the XML declaration with the encoding it names (null when it names none);
// non-zero stops the reading.
typedef int (*zar_xml_decl)(void* opaque, const char* encoding);

// The events of xml_walk; a null member is not reported.
struct zar_xml_events {
  zar_xml_start start;
  zar_xml_end end;
  zar_xml_text text;
  zar_xml_decl decl;
};

// Receives the size of a picture and answers where its RGBA pixels go (rows packed,
// not premultiplied), or null to refuse it. It must not throw.
typedef uint8_t* (*zar_svg_pixels_sink)(void* opaque, uint32_t width, uint32_t height);

enum zar_svg_status {
  ZAR_SVG_OK = 1,
  ZAR_SVG_PARSE = 0,       // not an SVG document the rasteriser reads
  ZAR_SVG_NO_VIEWBOX = -1, // neither a view box nor a size in pixels
  ZAR_SVG_FAILED = -2,     // drawing failed, or the sink refused
};

struct zar_convert_native {
  uint32_t abi;
  // Reads data[0, size) as XML, strictly. 1 when well-formed (or stopped by start),
  // 0 on a tokenizer error; *stopped tells whether start stopped it.
  int (*xml_scan)(const char* data, size_t size, zar_xml_start start, void* opaque, int* stopped);
  // Reads data[0, size) as UTF-8 XML whatever its declaration names (decl judges the
  // name), more strictly than xml_scan: a document that declares an entity or refers to
  // one it does not resolve (anything but the five predefined ones) is a tokenizer
  // error. Answers as xml_scan.
  int (*xml_walk)(const char* data, size_t size, const struct zar_xml_events* events, void* opaque, int* stopped);
  // Parses the SVG in data[0, size) (unknown elements skipped, no external resource
  // loaded) and draws it into a transparent width x height canvas, its view box
  // stretched onto the canvas on each axis separately.
  int (*svg_draw)(const char* data, size_t size, uint32_t width, uint32_t height, zar_svg_pixels_sink sink,
                  void* opaque);
};

typedef const struct zar_convert_native* (*zar_convert_native_entry)(void);

}  // extern "C"
