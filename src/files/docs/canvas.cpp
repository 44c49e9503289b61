#include "files/docs/canvas.h"

#include <set>

#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/docs/docread.h"
#include "files/index/paths.h"

namespace zar::files {
namespace {

const DocKind kCanvasKind{&IsCanvas, &ErrNotCanvas, &ErrReadCanvas};

// Takes an older spelling (from, to) into field when field is empty and the value is a
// non-empty string; the key then leaves Extra, so the writer emits the new spelling.
void adoptOlderSpelling(CanvasEdge& e, std::string& field, const char* key) {
  if (!field.empty()) return;
  auto it = e.Extra.find(key);
  if (it == e.Extra.end()) return;
  std::string v;
  if (!json::Decode(it->second.Text(), v) || v.empty()) return;
  field = std::move(v);
  e.Extra.erase(it);
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed)
    if (v == a) return true;
  return false;
}

}  // namespace

Status JsonDecode(json::Parser& p, CanvasNode& n) { return decodeDocObject(p, n, KeyMatch::Fold); }

Status JsonDecode(json::Parser& p, CanvasEdge& e) {
  ZAR_CHECK(decodeDocObject(p, e, KeyMatch::Fold));
  adoptOlderSpelling(e, e.FromNode, "from");
  adoptOlderSpelling(e, e.ToNode, "to");
  return {};
}

Status JsonDecode(json::Parser& p, Canvas& c) { return decodeDocObject(p, c, KeyMatch::Exact); }

bool IsCanvas(std::string_view path) { return base::LowerExt(path) == ".canvas"; }

Result<Canvas> ReadCanvas(std::string_view root, std::string_view rel) {
  std::string bytes = ZAR_TRY(readDocumentFile(root, rel, kCanvasKind));
  return ParseCanvas(bytes);
}

Result<Canvas> ParseCanvas(std::string_view bytes) {
  if (!startsObject(bytes)) return Fail(ErrReadCanvas);
  Canvas c;
  if (!json::Decode(bytes, c)) return Fail(ErrReadCanvas);
  ensureCanvasEdgeIDs(c);
  if (!validateCanvas(c)) return Fail(ErrReadCanvas);
  return c;
}

void ensureCanvasEdgeIDs(Canvas& c) {
  if (!c.Edges) return;
  std::set<std::string> used;
  for (const CanvasEdge& e : *c.Edges)
    if (!e.ID.empty()) used.insert(e.ID);
  uint64_t n = 1;
  for (CanvasEdge& e : *c.Edges) {
    if (!e.ID.empty()) continue;
    std::string cand = "e" + std::to_string(n);
    while (used.count(cand)) cand = "e" + std::to_string(++n);
    e.ID = cand;
    used.insert(std::move(cand));
    ++n;
  }
}

bool validateCanvas(const Canvas& c) {
  std::set<std::string_view> nodes;
  if (c.Nodes) {
    for (const CanvasNode& n : *c.Nodes) {
      if (n.ID.empty() || !nodes.insert(n.ID).second) return false;
      if (!oneOf(n.Type, {"text", "file", "link", "group"})) return false;
      if (n.Type == "text" && n.Text.empty()) return false;
      if (n.Type == "file" && n.File.empty()) return false;
      if (n.Type == "link" && n.URL.empty()) return false;
      if (!n.Subpath.empty() && n.Subpath[0] != '#') return false;
      if (!oneOf(n.BackgroundStyle, {"", "cover", "ratio", "repeat"})) return false;
    }
  }
  std::set<std::string_view> edges;
  if (c.Edges) {
    for (const CanvasEdge& e : *c.Edges) {
      if (e.ID.empty() || e.FromNode.empty() || e.ToNode.empty()) return false;
      if (!edges.insert(e.ID).second) return false;
      if (!nodes.count(e.FromNode) || !nodes.count(e.ToNode)) return false;
      if (!oneOf(e.FromSide, {"", "top", "right", "bottom", "left"})) return false;
      if (!oneOf(e.ToSide, {"", "top", "right", "bottom", "left"})) return false;
      if (!oneOf(e.FromEnd, {"", "none", "arrow"}) || !oneOf(e.ToEnd, {"", "none", "arrow"})) return false;
    }
  }
  return true;
}

CanvasView View(const Canvas& c) {
  CanvasView v;
  if (c.Nodes) {
    for (const CanvasNode& n : *c.Nodes) {
      v.Nodes.push_back(CanvasNodeView{n.ID, n.Type, n.X, n.Y, n.Width, n.Height, n.Color, n.Text, n.File, n.Subpath,
                                       n.URL, n.Label, n.Background, n.BackgroundStyle, std::nullopt});
    }
  }
  if (c.Edges) {
    for (const CanvasEdge& e : *c.Edges) {
      v.Edges.push_back(
          CanvasEdgeView{e.ID, e.FromNode, e.FromSide, e.FromEnd, e.ToNode, e.ToSide, e.ToEnd, e.Color, e.Label});
    }
  }
  return v;
}

std::optional<std::string> CanvasFileTarget(std::string_view value) {
  std::string_view v = base::TrimUnicodeSpace(value);
  if (v.empty()) return std::nullopt;
  if (v[0] == '@') {
    auto stored = PersistZarPath(v);
    if (!stored) return std::nullopt;
    return std::move(*stored);
  }
  std::string p = MustSlash(v);
  if (p.empty() || p == ".." || base::HasPrefix(p, "../")) return std::nullopt;
  auto stored = PersistZarPath(p);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

std::string DefaultCanvas() {
  return "{\n"
         "  \"nodes\": [\n"
         "    {\n"
         "      \"id\": \"welcome\",\n"
         "      \"type\": \"group\",\n"
         "      \"x\": 20,\n"
         "      \"y\": 20,\n"
         "      \"width\": 400,\n"
         "      \"height\": 240,\n"
         "      \"label\": \"Getting started\"\n"
         "    },\n"
         "    {\n"
         "      \"id\": \"note\",\n"
         "      \"type\": \"text\",\n"
         "      \"x\": 40,\n"
         "      \"y\": 60,\n"
         "      \"width\": 360,\n"
         "      \"height\": 180,\n"
         "      \"text\": \"This canvas is a view of the project.\\n\\nAdd notes, drop files onto it, or draw "
         "connections.\"\n"
         "    }\n"
         "  ],\n"
         "  \"edges\": []\n"
         "}\n";
}

std::string canvasIndexText(const Canvas& c) {
  std::string out;
  if (c.Nodes) {
    for (const CanvasNode& n : *c.Nodes) {
      if (n.Type == "text") {
        appendIndexLine(out, n.Text);
      } else if (n.Type == "link") {
        appendIndexLine(out, n.URL);
      } else if (n.Type == "group") {
        appendIndexLine(out, n.Label);
      }
    }
  }
  if (c.Edges) {
    for (const CanvasEdge& e : *c.Edges) appendIndexLine(out, e.Label);
  }
  capIndexText(out);
  return out;
}

std::vector<CanvasRef> canvasFileRefs(const Canvas& c) {
  std::vector<CanvasRef> refs;
  if (!c.Nodes) return refs;
  for (const CanvasNode& n : *c.Nodes) {
    if (n.Type != "file") continue;
    if (auto t = CanvasFileTarget(n.File)) refs.push_back(CanvasRef{n.ID, std::move(*t)});
  }
  return refs;
}

}  // namespace zar::files
