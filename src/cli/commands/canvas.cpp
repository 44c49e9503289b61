#include "cli/commands/canvas.h"

#include <ostream>

#include "app/engine.h"
#include "app/canvas/project_canvases.h"
#include "base/context.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/not_found.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/format.h"
#include "cli/output.h"

namespace zar::cli {

namespace {

constexpr std::string_view kCanvasUsage = "zar: usage: zar canvas list|check|show PATH\n";
constexpr std::string_view kShowUsage = "zar: usage: zar canvas show PATH\n";
// A line of text is shown whole up to this many bytes.
constexpr size_t kFirstLineBytes = 48;

std::string num(int64_t n) { return std::to_string(n); }

}  // namespace

std::string firstLine(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s.push_back(text[i]);
  }
  if (size_t nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  if (s.size() <= kFirstLineBytes) return s;
  s.resize(kFirstLineBytes - 1);
  return s + "\xE2\x80\xA6";
}

void writeCanvasList(std::ostream& w, const std::vector<app::CanvasSummary>& canvases) {
  if (canvases.empty()) {
    w << "No canvases.\n";
    return;
  }
  w << padRight("NODES", 8) << " " << padRight("EDGES", 8) << " " << padRight("BROKEN", 8) << "  PATH\n";
  for (const app::CanvasSummary& c : canvases) {
    w << padRight(num(c.Nodes), 8) << " " << padRight(num(c.Edges), 8) << " " << padRight(num(c.Broken), 8) << "  "
      << c.Path << "\n";
  }
}

void writeCanvasCheck(std::ostream& w, const std::vector<files::BrokenCanvasRef>& broken) {
  if (broken.empty()) {
    w << "No broken canvas references.\n";
    return;
  }
  w << padRight("CANVAS", 24) << " " << padRight("NODE", 16) << " " << padRight("REASON", 18) << "  TARGET\n";
  for (const files::BrokenCanvasRef& b : broken) {
    w << padRight(b.Canvas, 24) << " " << padRight(b.Node, 16) << " "
      << padRight(b.Reason.empty() ? "missing_file" : b.Reason, 18) << "  " << b.Target << "\n";
  }
}

void writeCanvasShow(std::ostream& w, std::string_view path, const files::CanvasView& view) {
  w << path << "  " << view.Nodes.size() << " nodes  " << view.Edges.size() << " edges\n";
  for (const files::CanvasNodeView& n : view.Nodes) {
    std::string suffix;
    if (n.Type == "file") {
      suffix = "  " + n.File;
      if (n.Target && !n.Target->Exists) suffix += "  missing";
    } else if (n.Type == "link") {
      suffix = "  " + n.URL;
    } else if (n.Type == "text") {
      suffix = "  " + firstLine(n.Text);
    } else if (n.Type == "group" && !n.Label.empty()) {
      suffix = "  " + n.Label;
    }
    w << "  " << padRight(n.ID, 16) << " " << padRight(n.Type, 6) << " " << n.X << "," << n.Y << " " << n.Width << "x"
      << n.Height << suffix << "\n";
  }
  for (const files::CanvasEdgeView& e : view.Edges) {
    w << "  " << padRight(e.ID, 16) << " " << e.FromNode << " -> " << e.ToNode;
    if (!e.Label.empty()) w << "  " << e.Label;
    w << "\n";
  }
}

int cmdCanvas(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool json = false;
  std::vector<std::string> pos;
  if (!jsonAndWords(err, args, json, pos)) return 2;
  if (pos.empty()) {
    err << kCanvasUsage;
    return 2;
  }
  const std::string& sub = pos[0];
  if (sub != "list" && sub != "check" && sub != "show") {
    err << "zar: unknown canvas command " << base::Quote(sub) << "\n";
    return 2;
  }
  auto opened = openEngine(err, root, true);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  const base::Context ctx = base::Context::Background();

  if (sub == "show") {
    if (pos.size() != 2) {
      err << kShowUsage;
      return 2;
    }
    auto view = eng->Canvases().Canvas(ctx, pos[1]);
    if (!view) return failWith(err, namedNotFound(*eng, view.error(), {&pos[1], 1}));
    if (json) return writeJSON(out, err, *view);
    writeCanvasShow(out, pos[1], *view);
    return 0;
  }
  if (sub == "check") {
    auto broken = eng->Canvases().BrokenCanvasRefs(ctx);
    if (!broken) return failWith(err, broken.error());
    if (json) {
      if (writeJSON(out, err, *broken) != 0) return 1;
    } else {
      writeCanvasCheck(out, *broken);
    }
    return broken->empty() ? 0 : 1;
  }
  auto canvases = eng->Canvases().Canvases(ctx, {});
  if (!canvases) return failWith(err, canvases.error());
  if (json) return writeJSON(out, err, *canvases);
  writeCanvasList(out, *canvases);
  return 0;
}

int runCanvas(const Invocation& inv) { return cmdCanvas(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
