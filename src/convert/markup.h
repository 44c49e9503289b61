// SVG markup judged without converting it, for checks of markup written by others
// (plugin icons): the SVG module's strict XML reading as events, its rasteriser's test
// drawing, and the readings of lengths and view boxes that size a drawing. The module
// is loaded on first use. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zar::convert {

// One attribute of a start element: its raw name (any prefix kept) and its value with
// references resolved.
struct XMLAttribute {
  std::string_view Name;
  std::string_view Value;
};

// The events of a reading, in document order. Each answers false to stop the reading,
// and must not throw: the reading runs inside the module's C code.
class XMLEvents {
 public:
  virtual ~XMLEvents() = default;
  // The XML declaration, with the encoding it names ("" when it names none).
  virtual bool Declaration(std::string_view encoding) = 0;
  // A start element by its raw name.
  virtual bool StartElement(std::string_view name, std::span<const XMLAttribute> attrs) = 0;
  virtual bool EndElement(std::string_view name) = 0;
  // Character data (text and CDATA sections), possibly in several pieces.
  virtual bool Text(std::string_view text) = 0;
};

inline const Sentinel ErrNotXML{"not well-formed XML"};
inline const Sentinel ErrNotDrawn{"SVG not drawn"};
// The module that reads and draws SVG (zar_convert_native.so beside the executable)
// could not be loaded; the error goes on with the loader's reason, which names the file.
inline const Sentinel ErrRasteriserUnavailable{"svg rasteriser unavailable"};

// Reads text as UTF-8 XML, strictly: well-formed, at least one element, and no entity
// but the five predefined ones and character references. True when it ran to the
// end, false when events stopped it; ErrNotXML for any fault of the document, or the
// error of a module that cannot be loaded.
// (Qualified: the conversion record of run.h is convert::Result too.)
zar::Result<bool> ReadXML(std::string_view text, XMLEvents& events);

// Draws the SVG in data into a transparent width x height image, its view box
// stretched onto it, and discards the pixels. ErrNotDrawn when the rasteriser cannot
// parse it, finds no view box above 0 by 0 (from viewBox, else from width and height
// in pixels) or cannot draw it.
zar::Status DrawSVG(std::string_view data, uint32_t width, uint32_t height);

// A positive finite length in plain decimal numbers or "px" (any case, spaces around
// allowed); none otherwise (other units, percentages, empty text).
std::optional<double> SVGLength(std::string_view v);
// Width and height of a view box of exactly four fields split at runs of white space
// and commas, both lengths; (0, 0) when invalid.
std::pair<double, double> SVGViewBox(std::string_view v);

}  // namespace zar::convert
