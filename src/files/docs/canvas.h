// .canvas documents (JSON Canvas 1.0 with unknown keys kept): nodes and edges, their
// reading, validation and byte-ordered writing, the display view, the one rule that
// turns a file value of a canvas, layout or site tree into a stored target, the
// index text and the file references. Pure functions on plain records; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "files/index/inspector.h"
#include "files/index/record.h"

namespace zar::files {

inline const Sentinel ErrNotCanvas{"not a canvas"};
// Every size, syntax, type and validation failure of a canvas.
inline const Sentinel ErrReadCanvas{"could not read canvas"};

// One card. Keys fill fields ignoring letter case; only exact spellings stay out of Extra.
struct CanvasNode {
  std::string ID;
  std::string Type;  // "text", "file", "link" or "group"
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Color;
  std::string Text;
  std::string File;
  std::string Subpath;
  std::string URL;
  std::string Label;
  std::string Background;
  std::string BackgroundStyle;
  std::map<std::string, json::Raw> Extra;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::SortedFields(
        Field("id", &CanvasNode::ID), Field("type", &CanvasNode::Type), Field("x", &CanvasNode::X),
        Field("y", &CanvasNode::Y), Field("width", &CanvasNode::Width), Field("height", &CanvasNode::Height),
        Field("color", &CanvasNode::Color, OmitEmpty), Field("text", &CanvasNode::Text, OmitEmpty),
        Field("file", &CanvasNode::File, OmitEmpty), Field("subpath", &CanvasNode::Subpath, OmitEmpty),
        Field("url", &CanvasNode::URL, OmitEmpty), Field("label", &CanvasNode::Label, OmitEmpty),
        Field("background", &CanvasNode::Background, OmitEmpty),
        Field("backgroundStyle", &CanvasNode::BackgroundStyle, OmitEmpty), json::Extra(&CanvasNode::Extra));
  }
};
Status JsonDecode(json::Parser& p, CanvasNode& n);

// One connection; the older spellings from and to are read when fromNode/toNode are empty.
struct CanvasEdge {
  std::string ID;  // filled by ParseCanvas when missing
  std::string FromNode;
  std::string FromSide;
  std::string FromEnd;
  std::string ToNode;
  std::string ToSide;
  std::string ToEnd;
  std::string Color;
  std::string Label;
  std::map<std::string, json::Raw> Extra;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::SortedFields(
        Field("id", &CanvasEdge::ID), Field("fromNode", &CanvasEdge::FromNode),
        Field("fromSide", &CanvasEdge::FromSide, OmitEmpty), Field("fromEnd", &CanvasEdge::FromEnd, OmitEmpty),
        Field("toNode", &CanvasEdge::ToNode), Field("toSide", &CanvasEdge::ToSide, OmitEmpty),
        Field("toEnd", &CanvasEdge::ToEnd, OmitEmpty), Field("color", &CanvasEdge::Color, OmitEmpty),
        Field("label", &CanvasEdge::Label, OmitEmpty), json::Extra(&CanvasEdge::Extra));
  }
};
Status JsonDecode(json::Parser& p, CanvasEdge& e);

// One .canvas document; absent lists stay absent on writing, empty ones are [].
struct Canvas {
  std::optional<std::vector<CanvasNode>> Nodes;
  std::optional<std::vector<CanvasEdge>> Edges;
  std::map<std::string, json::Raw> Extra;

  static constexpr auto JsonFields() {
    return json::SortedFields(json::Field("nodes", &Canvas::Nodes, json::OmitEmpty),
                              json::Field("edges", &Canvas::Edges, json::OmitEmpty), json::Extra(&Canvas::Extra));
  }
};
Status JsonDecode(json::Parser& p, Canvas& c);

// What a file card points at, for display; filled by the engine, never stored.
struct CanvasTarget {
  std::string Path;
  bool Exists = false;
  std::string Kind;
  std::string Mime;
  std::string Name;
  int64_t Size = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return json::Fields(Field("path", &CanvasTarget::Path), Field("exists", &CanvasTarget::Exists),
                        Field("kind", &CanvasTarget::Kind, OmitEmpty), Field("mime", &CanvasTarget::Mime, OmitEmpty),
                        Field("name", &CanvasTarget::Name, OmitEmpty), Field("size", &CanvasTarget::Size, OmitEmpty));
  }
};

struct CanvasNodeView {
  std::string ID, Type;
  int64_t X = 0, Y = 0, Width = 0, Height = 0;
  std::string Color, Text, File, Subpath, URL, Label, Background, BackgroundStyle;
  std::optional<CanvasTarget> Target;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using V = CanvasNodeView;
    return json::Fields(Field("id", &V::ID), Field("type", &V::Type), Field("x", &V::X), Field("y", &V::Y),
                        Field("width", &V::Width), Field("height", &V::Height), Field("color", &V::Color, OmitEmpty),
                        Field("text", &V::Text, OmitEmpty), Field("file", &V::File, OmitEmpty),
                        Field("subpath", &V::Subpath, OmitEmpty), Field("url", &V::URL, OmitEmpty),
                        Field("label", &V::Label, OmitEmpty), Field("background", &V::Background, OmitEmpty),
                        Field("backgroundStyle", &V::BackgroundStyle, OmitEmpty),
                        Field("target", &V::Target, OmitEmpty));
  }
};

struct CanvasEdgeView {
  std::string ID, FromNode, FromSide, FromEnd, ToNode, ToSide, ToEnd, Color, Label;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using V = CanvasEdgeView;
    return json::Fields(Field("id", &V::ID), Field("fromNode", &V::FromNode),
                        Field("fromSide", &V::FromSide, OmitEmpty), Field("fromEnd", &V::FromEnd, OmitEmpty),
                        Field("toNode", &V::ToNode), Field("toSide", &V::ToSide, OmitEmpty),
                        Field("toEnd", &V::ToEnd, OmitEmpty), Field("color", &V::Color, OmitEmpty),
                        Field("label", &V::Label, OmitEmpty));
  }
};

// The display form of a canvas: no unknown keys, every target absent.
struct CanvasView {
  std::vector<CanvasNodeView> Nodes;
  std::vector<CanvasEdgeView> Edges;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("nodes", &CanvasView::Nodes, json::OmitEmpty),
                        json::Field("edges", &CanvasView::Edges, json::OmitEmpty));
  }
};

// True when the extension of path is ".canvas", letter case ignored.
bool IsCanvas(std::string_view path);
// Reads the canvas at the volume-relative rel under root (document reading rules).
Result<Canvas> ReadCanvas(std::string_view root, std::string_view rel);
// Decodes, fills missing edge ids and validates; every failure is ErrReadCanvas.
Result<Canvas> ParseCanvas(std::string_view bytes);
// The display form of c.
CanvasView View(const Canvas& c);
// The stored target ("@vol/rel") a file value of a canvas, layout or site tree names.
std::optional<std::string> CanvasFileTarget(std::string_view value);
// The bytes of a new .canvas file.
std::string DefaultCanvas();

// Gives every edge without an id the first free "e<n>".
void ensureCanvasEdgeIDs(Canvas& c);
// True when c keeps every rule of the format.
bool validateCanvas(const Canvas& c);
// The full-text index text of a canvas, capped at 512 KiB.
std::string canvasIndexText(const Canvas& c);
// One reference per file card whose value gives a stored target.
std::vector<CanvasRef> canvasFileRefs(const Canvas& c);

// The scan inspector "canvas": index text and CanvasRefs of every regular .canvas
// file that is not a managed link. Never fails the scan.
class CanvasInspector final : public Inspector {
 public:
  Status Inspect(FileContext& ctx, Record& rec) const override;
  std::string_view Name() const override { return "canvas"; }
  bool Supports(FileContext& ctx) const override;
};

}  // namespace zar::files
