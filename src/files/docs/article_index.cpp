#include "files/docs/article.h"
#include "files/docs/canvas.h"
#include "files/docs/docread.h"
#include "files/docs/layout.h"
#include "files/docs/note.h"
#include "files/docs/sitetree.h"

namespace zar::files {

bool ArticleInspector::Supports(FileContext& ctx) const {
  if (!ctx.IsRegular() || ctx.ProbeManagedLink()) return false;
  return Match ? Match(ctx.RelPath) : IsTypedDoc(ctx.RelPath);
}

Status ArticleInspector::Inspect(FileContext& ctx, Record& rec) const {
  if (rec.Symlink) return {};
  rec.ArticleRefs.clear();
  rec.ArticleRefsOK = true;
  auto bytes = inspectedDocBytes(ctx.Text ? &*ctx.Text : nullptr, rec.Size, ctx.AbsPath);
  if (!bytes) {
    ctx.Text.reset();
    return {};
  }
  if (Index) {
    ArticleIndexResult r = Index(ctx.Root, ctx.RelPath, *bytes);
    if (r.OK) {
      ctx.Text = std::move(r.Text);
      rec.ArticleRefs = std::move(r.Refs);
      return {};
    }
  } else if (IsNote(ctx.RelPath)) {
    if (auto note = ParseNote(*bytes)) {
      ctx.Text = noteIndexText(*note);
      return {};
    }
  } else if (auto article = ParseArticle(*bytes)) {
    ctx.Text = articleIndexText(*article);
    rec.ArticleRefs = articleFileRefs(ctx.Root, ctx.RelPath, *article, ctx.Volume);
    return {};
  }
  // Not a readable document: its raw JSON is kept out of the index.
  ctx.Text = std::string();
  return {};
}

std::vector<std::shared_ptr<const Inspector>> DocumentInspectors() {
  return {std::make_shared<CanvasInspector>(), std::make_shared<SiteTreeInspector>(),
          std::make_shared<LayoutInspector>(), std::make_shared<ArticleInspector>()};
}

}  // namespace zar::files
