#include "files/docs/canvas.h"
#include "files/docs/docread.h"

namespace zar::files {

bool CanvasInspector::Supports(FileContext& ctx) const {
  // A managed link file named *.canvas belongs to the link inspector.
  return ctx.IsRegular() && IsCanvas(ctx.RelPath) && !ctx.ProbeManagedLink();
}

Status CanvasInspector::Inspect(FileContext& ctx, Record& rec) const {
  if (rec.Symlink) return {};
  rec.CanvasRefs.clear();
  rec.CanvasRefsOK = true;
  auto bytes = inspectedDocBytes(ctx.Text ? &*ctx.Text : nullptr, rec.Size, ctx.AbsPath);
  if (!bytes) {
    ctx.Text.reset();
    return {};
  }
  auto canvas = ParseCanvas(*bytes);
  if (!canvas) {
    // An unreadable canvas must not have its raw JSON indexed.
    ctx.Text = std::string();
    return {};
  }
  ctx.Text = canvasIndexText(*canvas);
  rec.CanvasRefs = canvasFileRefs(*canvas);
  return {};
}

}  // namespace zar::files
