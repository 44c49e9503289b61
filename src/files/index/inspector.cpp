#include "files/index/inspector.h"

#include <sys/stat.h>

#include "base/oserror.h"
#include "base/pathutil.h"
#include "files/index/linkprobe.h"
#include "files/index/textindex.h"

namespace zar::files {

bool FileContext::IsRegular() const { return Info && S_ISREG(Info->mode); }

std::string FileContext::FileName() const { return base::Base(AbsPath); }

void FileContext::ReadHead() {
  if (Head || HeadErr) return;
  if (!IsRegular() || Info->size == 0) {
    Head = std::string();
    return;
  }
  Result<std::string> head = readHead(AbsPath, static_cast<int64_t>(kHeadBytes));
  if (head) {
    Head = std::move(*head);
  } else {
    HeadErr = std::move(head).error();
  }
}

bool FileContext::ProbeManagedLink() {
  if (managed_link_known_) return managed_link_;
  managed_link_known_ = true;
  if (!IsRegular()) return managed_link_ = false;
  // The magic lies well inside the head the chain reads anyway, so the probe reads
  // nothing of its own; a head that cannot be read is no link.
  static_assert(kHeadBytes >= kLinkProbeHead);
  ReadHead();
  managed_link_ = Head && LinkProbe(*Head).is_link;
  return managed_link_;
}

bool IsHeavyFor(const Inspector& in, FileContext& ctx) {
  const auto* heavy = dynamic_cast<const HeavyInspector*>(&in);
  return heavy && heavy->Heavy(ctx);
}

bool IsFileReadError(const Error& err) { return err.As<base::OsError>() != nullptr; }

}  // namespace zar::files
