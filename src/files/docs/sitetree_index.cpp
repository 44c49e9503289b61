#include "files/docs/docread.h"
#include "files/docs/sitetree.h"

namespace zar::files {

bool SiteTreeInspector::Supports(FileContext& ctx) const {
  // A managed link file named *.sitetree belongs to the link inspector.
  return ctx.IsRegular() && IsSiteTree(ctx.RelPath) && !ctx.ProbeManagedLink();
}

Status SiteTreeInspector::Inspect(FileContext& ctx, Record& rec) const {
  return inspectStructuredDoc(
      ctx, rec, [](std::string_view b) { return ParseSiteTree(b); }, [](const auto& d) { return siteTreeIndexText(d); },
      [](const auto& d) { return siteTreeFileRefs(d); });
}

}  // namespace zar::files
