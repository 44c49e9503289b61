// Thumbnails of files the in-process renderer refuses at 256 pixels or less: the first
// PDF page, a video frame, canvas and site tree diagrams, and cards whose title and
// lines come from the file's kind.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/core/core.h"
#include "app/thumbs/cards.h"
#include "app/thumbs/project_thumbs.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "doctypes/doc.h"
#include "doctypes/registry.h"
#include "files/docs/canvas.h"
#include "files/docs/layout.h"
#include "files/docs/sitetree.h"
#include "files/index/kinds.h"
#include "files/index/mime.h"
#include "jobs/runner.h"
#include "media/engines.h"
#include "thumbs/card.h"
#include "thumbs/render.h"

namespace zar::app {

namespace {

constexpr std::string_view kJPEG = "image/jpeg";

// The last element of a slash path ("/" when only slashes, "." when empty).
std::string fileName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t at = p.rfind('/');
  return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
}

// The extension of the last element (either separator ends one), upper-cased without its dot.
std::string upperExt(std::string_view p) {
  size_t sep = p.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? p : p.substr(sep + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string out(name.substr(dot + 1));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<thumbs::CanvasBox> canvasBoxes(const std::vector<files::CanvasNode>& nodes) {
  std::vector<thumbs::CanvasBox> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back({n.X, n.Y, n.Width, n.Height, n.Type});
  return out;
}

std::pair<int64_t, int64_t> nodeAnchor(const files::CanvasNode& n, std::string_view side) {
  int64_t cx = n.X + n.Width / 2;
  int64_t cy = n.Y + n.Height / 2;
  if (side == "top") return {cx, n.Y};
  if (side == "bottom") return {cx, n.Y + n.Height};
  if (side == "left") return {n.X, cy};
  if (side == "right") return {n.X + n.Width, cy};
  return {cx, cy};
}

std::vector<thumbs::CanvasLink> canvasLinks(const files::Canvas& c) {
  std::map<std::string, const files::CanvasNode*, std::less<>> by_id;
  if (c.Nodes) {
    for (const auto& n : *c.Nodes) by_id[n.ID] = &n;
  }
  std::vector<thumbs::CanvasLink> out;
  if (!c.Edges) return out;
  for (const auto& e : *c.Edges) {
    auto from = by_id.find(e.FromNode);
    auto to = by_id.find(e.ToNode);
    if (from == by_id.end() || to == by_id.end()) continue;
    auto [x1, y1] = nodeAnchor(*from->second, e.FromSide);
    auto [x2, y2] = nodeAnchor(*to->second, e.ToSide);
    out.push_back({x1, y1, x2, y2});
  }
  return out;
}

std::vector<thumbs::CanvasBox> siteTreeBoxes(const std::vector<files::SiteTreeNode>& nodes) {
  std::vector<thumbs::CanvasBox> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back({n.X, n.Y, 200, 72, n.Type.empty() ? "page" : n.Type});
  return out;
}

std::vector<thumbs::CanvasLink> siteTreeLinks(const files::SiteTree& t) {
  std::map<std::string, const files::SiteTreeNode*, std::less<>> by_id;
  if (t.Nodes) {
    for (const auto& n : *t.Nodes) by_id[n.ID] = &n;
  }
  std::vector<thumbs::CanvasLink> out;
  if (t.Nodes) {
    for (const auto& n : *t.Nodes) {
      if (n.Parent.empty()) continue;
      auto p = by_id.find(n.Parent);
      if (p == by_id.end()) continue;
      out.push_back({p->second->X + 100, p->second->Y + 72, n.X + 100, n.Y});
    }
  }
  if (t.Edges) {
    for (const auto& e : *t.Edges) {
      auto a = by_id.find(e.From);
      auto b = by_id.find(e.To);
      if (a == by_id.end() || b == by_id.end()) continue;
      out.push_back({a->second->X + 200, a->second->Y + 36, b->second->X, b->second->Y + 36});
    }
  }
  return out;
}

ProjectThumbs::drawn ProjectThumbs::cardThumb(const base::Context& ctx, const std::string& abs,
                                              const resolvedPath& rp) {
  const std::string& rel = rp.rel;
  // A drawing's own error passes unchanged; what a row fails to read is its refusal.
  auto card = [](Result<std::string> bytes, std::string klass) -> drawn {
    if (!bytes) return {{}, {}, std::move(klass), Fail(bytes.error())};
    return {std::move(*bytes), std::string(kJPEG), std::move(klass), {}};
  };
  auto refused = [](const Error& err, std::string klass) -> drawn {
    return {{}, {}, std::move(klass), Fail(thumbs::Refuse(err.Message()))};
  };

  if (files::IsImage(rel)) {
    return {{}, {}, "image", Fail(thumbs::Refuse("this format is drawn by the browser, not here"))};
  }
  if (files::IsPDF(rel)) {
    auto img = media::For(core_.Root)->PDFPageAt(abs, 0, 96);
    if (!img) return refused(img.error(), "pdf-page");
    auto pic = thumbs::FromImage(*img, 256);
    if (!pic) return {{}, {}, "pdf-page", Fail(pic.error())};
    return {std::move(pic->Data), std::string(kJPEG), "pdf-page", {}};
  }
  if (files::IsVideo(rel)) {
    drawn d = enginePicture(ctx, jobs::kDrawVideo, abs, 256, "video-frame", "video-killed-worker");
    if (d.err) d.type = std::string(kJPEG);
    return d;
  }
  if (files::IsExecutablePreview(rel)) {
    return card(thumbs::DrawCard(upperExt(rel), {fileName(rel)}), "card-executable");
  }
  if (files::MimeCategory(files::MIME(rel)) == "font") {
    return card(thumbs::DrawCard("FONT", {fileName(rel)}), "card-font");
  }
  if (files::IsCanvas(rel)) {
    auto c = files::ReadCanvas(rp.root, rel);
    if (!c) return refused(c.error(), "card-canvas");
    std::vector<files::CanvasNode> none;
    return card(thumbs::DrawCanvas(canvasBoxes(c->Nodes ? *c->Nodes : none), canvasLinks(*c)), "card-canvas");
  }
  if (files::IsSiteTree(rel)) {
    auto t = files::ReadSiteTree(rp.root, rel);
    if (!t) return refused(t.error(), "card-sitetree");
    std::vector<files::SiteTreeNode> none;
    return card(thumbs::DrawCanvas(siteTreeBoxes(t->Nodes ? *t->Nodes : none), siteTreeLinks(*t)), "card-sitetree");
  }
  if (files::IsLayout(rel)) {
    auto l = files::ReadLayout(rp.root, rel);
    if (!l) return refused(l.error(), "card-layout");
    std::vector<std::string> lines;
    if (!l->Kind.empty()) lines.push_back(l->Kind);
    if (l->Slots) {
      for (const auto& s : *l->Slots) {
        if (!s.Label.empty()) {
          lines.push_back(s.Label);
        } else if (!s.ID.empty()) {
          lines.push_back(s.ID);
        }
      }
    }
    return card(thumbs::DrawCard(l->Title.empty() ? fileName(rel) : l->Title, lines), "card-layout");
  }
  auto reg = core_.typeReg();
  if (const doctypes::Type* t = reg->Match(rel)) {
    if (t->HasRole("icon")) {
      std::string klass = app::iconThumbGen(t);
      auto info = base::Lstat(abs);
      if (!info) return {{}, {}, std::move(klass), Fail(info.error())};
      return {{}, {}, std::move(klass), Fail(needPaint(rel, *info))};
    }
    std::string klass = "card-" + t->ID;
    auto doc = doctypes::Read(rp.root, rel, t);
    if (!doc) return refused(doc.error(), klass);
    std::vector<std::string> lines{doc->FieldText("subtitle"), doc->FieldText("summary"),
                                   t->BodyField.empty() ? std::string() : doc->FieldText(t->BodyField)};
    for (const auto& b : doc->Blocks) {
      if (b.Type == "text" && !b.Text.empty()) {
        lines.push_back(b.Text);
        break;
      }
    }
    return card(thumbs::DrawCard(doc->Title, lines), klass);
  }

  auto rec = fileKind(rp.canonical);
  if (!rec || (rec->second && rec->first.Kind != files::KindText)) {
    return {{}, {}, "not-drawable", Fail(thumbs::Refuse("nothing here draws this file"))};
  }
  auto lines = thumbs::FirstLines(abs, 12);
  if (!lines) return refused(lines.error(), "card-text");
  if (!lines->err) return refused(lines->err.error(), "card-text");
  std::string title = rec->second && !rec->first.Name.empty() ? rec->first.Name : fileName(rel);
  return card(thumbs::DrawCard(title, lines->lines), "card-text");
}

}  // namespace zar::app
