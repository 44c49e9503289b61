#include "files/docs/docread.h"
#include "files/docs/layout.h"

namespace zar::files {

bool LayoutInspector::Supports(FileContext& ctx) const {
  // A managed link file named *.layout belongs to the link inspector.
  return ctx.IsRegular() && IsLayout(ctx.RelPath) && !ctx.ProbeManagedLink();
}

Status LayoutInspector::Inspect(FileContext& ctx, Record& rec) const {
  return inspectStructuredDoc(
      ctx, rec, [](std::string_view b) { return ParseLayout(b); }, [](const auto& d) { return layoutIndexText(d); },
      [](const auto& d) { return layoutFileRefs(d); });
}

}  // namespace zar::files
