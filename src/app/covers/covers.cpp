// The engine's folder cover operations over the cover store of the room's side store.
#include <string>

#include "app/core/core.h"
#include "app/covers/cover_rows.h"
#include "app/covers/project_covers.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "folders/store.h"

namespace zar::app {

Result<std::map<std::string, std::vector<std::string>>> ProjectCovers::Covers(const base::Context& /*ctx*/) {
  auto lk = core_.lock();
  auto st = ZAR_TRY(rows_.ensureStoreLocked());
  return st->All();
}

Result<std::vector<std::string>> ProjectCovers::AddCover(const base::Context& /*ctx*/, std::string_view folder_in,
                                                         std::string_view image_in) {
  const std::string folder = files::MustSlash(folder_in);
  const std::string image = files::MustSlash(image_in);
  if (image.empty()) return Fail(folders::ErrEmptyImage);
  auto rp = ZAR_TRY(core_.resolveIO(image));
  if (rp.isVirtual) return Fail(files::ErrNotFound);
  if (rp.rel.empty()) return Fail(files::ErrIsDirectory);
  auto info = files::LstatFound(rp.abs);
  if (!info) return Fail(info.error());
  if (info->IsDir()) return Fail(files::ErrIsDirectory);
  auto lk = core_.lock();
  auto st = ZAR_TRY(rows_.ensureStoreLocked());
  ZAR_CHECK(st->Add(folder, image));
  return st->List(folder);
}

Result<std::vector<std::string>> ProjectCovers::RemoveCover(const base::Context& /*ctx*/, std::string_view folder_in,
                                                            std::string_view image_in) {
  const std::string folder = files::MustSlash(folder_in);
  const std::string image = files::MustSlash(image_in);
  auto lk = core_.lock();
  auto st = ZAR_TRY(rows_.ensureStoreLocked());
  ZAR_CHECK(st->Remove(folder, image));
  return st->List(folder);
}

}  // namespace zar::app
