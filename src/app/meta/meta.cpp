// Reading a target's sidecar, the sidecar reference index, and the sidecar's part in a
// move: the check before anything moves and the move after the target's.
#include <utility>

#include "app/core/core.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/meta/project_meta.h"
#include "app/core/move_entry.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "doctypes/doc.h"
#include "doctypes/registry.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"
#include "files/refs/backlinks.h"

namespace zar::app {

std::string versionTag(int64_t mtime_ns, int64_t size) {
  return "\"" + std::to_string(mtime_ns) + "-" + std::to_string(size) + "\"";
}

Result<MetaForTarget> ProjectMeta::MetaFor(const base::Context& ctx, std::string_view target) {
  ZAR_CHECK(ctx.Err());
  MetaForTarget out;
  out.Target = files::MustSlash(target);
  const std::string sidecar = doctypes::SidecarMetaPath(out.Target);
  if (sidecar.empty()) return out;
  out.Sidecar.Path = sidecar;
  // The sidecar sits beside its target by name: a target whose links lead out of its
  // volume or into .zevarizov is refused like any other read of it.
  if (auto t = core_.resolveIO(out.Target); !t && !t.error().Is(files::ErrNotFound)) return Fail(t.error());

  auto rp = core_.resolvedMemberFile(sidecar);
  if (!rp) {
    // Also what a path inside a virtual volume gives: such a sidecar does not exist.
    if (rp.error().Is(files::ErrNotFound)) return out;
    return Fail(rp.error());
  }
  auto info = base::Stat(rp->abs);
  if (!info) {
    if (info.error().Is(base::ErrNotExist)) return out;
    return Fail(info.error());
  }
  if (info->IsDir()) return out;
  out.Sidecar.Exists = true;
  out.Sidecar.Paired = rp->canonical == sidecar;

  auto reg = core_.typeReg();
  const doctypes::Type* type = reg ? reg->Match(rp->canonical) : nullptr;
  if (!type) return Fail(doctypes::ErrNotTypedDoc);
  auto doc = ZAR_TRY(doctypes::Read(rp->root, rp->rel, type));
  out.Meta = doctypes::ParseMetaFromDoc(doc);
  out.Version = versionTag(info->mtime_ns, info->size);
  // A request cancelled while the work ran discards the answer.
  ZAR_CHECK(ctx.Err());
  return out;
}

Result<MetaIndexSnapshot> ProjectMeta::MetaIndex(const base::Context& ctx) {
  ZAR_CHECK(ctx.Err());
  auto st = ZAR_TRY(index_.ensureIndexReadable(ctx));
  MetaIndexSnapshot out;
  out.ByTarget = ZAR_TRY(files::MetaRefIndex(*st));
  return out;
}

Result<std::optional<ProjectMeta::sourceSidecar>> ProjectMeta::findSourceSidecarLocked(std::string_view src,
                                                                                      std::string_view dest) {
  using None = std::optional<sourceSidecar>;
  const std::string from = doctypes::SidecarMetaPath(src);
  const std::string to = doctypes::SidecarMetaPath(dest);
  if (from.empty() || from == to) return None();
  // The sidecar moves beside its file as an entry, a link of it as the link.
  auto w = core_.writableEntryLocked(from);
  if (!w) {
    if (w.error().Is(files::ErrNotFound)) return None();
    return Fail(w.error());
  }
  auto info = base::Lstat(w->first);
  if (!info) {
    if (info.error().Is(base::ErrNotExist)) return None();
    return Fail(info.error());
  }
  return sourceSidecar{w->second.canonical, w->first, w->second.volume, to};
}

Status ProjectMeta::preflightMetaSidecar(std::string_view src, std::string_view dest) {
  auto found = ZAR_TRY(findSourceSidecarLocked(src, dest));
  if (!found) return {};
  auto rp = ZAR_TRY(core_.resolveLocked(found->destPath));
  if (rp.isVirtual) return Fail(Errorf("virtual volume %q cannot be written: %s", rp.volume, rp.canonical));
  ZAR_CHECK(core_.refuseOfflineVolumeLocked(rp.volume));
  auto abs = ZAR_TRY(files::WritableZarPath(rp.root, rp.volume, rp.rel));
  auto there = base::Lstat(abs);
  if (there) return Fail(Errorf("%w: %s", ErrDestinationExists, rp.canonical));
  if (!there.error().Is(base::ErrNotExist)) return Fail(there.error());
  return {};
}

Result<std::vector<std::string>> ProjectMeta::relocateMetaSidecar(std::string_view src, std::string_view dest) {
  auto found = ZAR_TRY(findSourceSidecarLocked(src, dest));
  if (!found) return std::vector<std::string>{};
  auto rp = ZAR_TRY(core_.ensureWritableParentLocked(found->destPath));
  auto abs = ZAR_TRY(files::WritableZarPath(rp.root, rp.volume, rp.rel));
  auto there = base::Lstat(abs);
  if (there) return Fail(Errorf("%w: %s", ErrDestinationExists, rp.canonical));
  if (!there.error().Is(base::ErrNotExist)) return Fail(there.error());
  ZAR_CHECK(moveEntry(found->abs, abs, found->volume == rp.volume));
  return std::vector<std::string>{found->canonical, rp.canonical};
}

}  // namespace zar::app
