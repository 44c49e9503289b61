#include "files/docread.h"
#include "files/sitetree.h"

namespace zar::files {

bool SiteTreeInspector::Supports(FileContext& ctx) const {
  // A managed link file named *.sitetree belongs to the link inspector.
  return ctx.IsRegular() && IsSiteTree(ctx.RelPath) && !ctx.ProbeManagedLink();
}

Status SiteTreeInspector::Inspect(FileContext& ctx, Record& rec) const {
  if (rec.Symlink) return {};
  // Determined even when unreadable, so the store records the file as done.
  rec.StructuredRefs.clear();
  rec.StructuredRefsOK = true;
  auto bytes = inspectedDocBytes(ctx.Text ? &*ctx.Text : nullptr, rec.Size, ctx.AbsPath);
  if (!bytes) {
    ctx.Text.reset();
    return {};
  }
  auto tree = ParseSiteTree(*bytes);
  if (!tree) {
    ctx.Text = std::string();
    return {};
  }
  ctx.Text = siteTreeIndexText(*tree);
  rec.StructuredRefs = siteTreeFileRefs(*tree);
  return {};
}

}  // namespace zar::files
