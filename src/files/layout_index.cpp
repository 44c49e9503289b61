#include "files/docread.h"
#include "files/layout.h"

namespace zar::files {

bool LayoutInspector::Supports(FileContext& ctx) const {
  // A managed link file named *.layout belongs to the link inspector.
  return ctx.IsRegular() && IsLayout(ctx.RelPath) && !ctx.ProbeManagedLink();
}

Status LayoutInspector::Inspect(FileContext& ctx, Record& rec) const {
  if (rec.Symlink) return {};
  // Determined even when unreadable, so the store records the file as done.
  rec.StructuredRefs.clear();
  rec.StructuredRefsOK = true;
  auto bytes = inspectedDocBytes(ctx.Text ? &*ctx.Text : nullptr, rec.Size, ctx.AbsPath);
  if (!bytes) {
    ctx.Text.reset();
    return {};
  }
  auto layout = ParseLayout(*bytes);
  if (!layout) {
    ctx.Text = std::string();
    return {};
  }
  ctx.Text = layoutIndexText(*layout);
  rec.StructuredRefs = layoutFileRefs(*layout);
  return {};
}

}  // namespace zar::files
