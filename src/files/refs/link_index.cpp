#include "files/refs/link_index.h"

#include <optional>
#include <string>

#include "files/docs/linkformat.h"
#include "files/index/record.h"

namespace zar::files {

bool LinkInspector::Supports(FileContext& ctx) const { return ctx.IsRegular() && ctx.ProbeManagedLink(); }

Status LinkInspector::Inspect(FileContext& ctx, Record& rec) const {
  if (rec.Symlink) return {};
  int64_t size = ctx.Info ? ctx.Info->size : rec.Size;
  std::optional<std::string> bytes;
  if (size == 0) {
    bytes = std::string();
  } else if (size > 0 && static_cast<uint64_t>(size) <= kMaxLinkBytes) {
    // Refuses a file that grew past the limit since it was listed.
    bytes = readManagedLinkDefinition(ctx.AbsPath);
  }
  if (bytes) {
    rec.Link = indexLinkAt(ctx.Root, ctx.Volumes, *bytes);
  } else {
    LinkIndex invalid;
    invalid.State = std::string(LinkInvalid);
    rec.Link = std::move(invalid);
  }
  rec.LinkOK = true;
  rec.Mime = std::string(kLinkMime);
  // The JSON of a link file must never reach the full-text index.
  ctx.Text = std::string();
  return {};
}

}  // namespace zar::files
