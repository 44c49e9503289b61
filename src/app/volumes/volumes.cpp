// The volumes room: the volume list, the check of one volume and the two public path
// answers (resolution and a writable destination folder).
#include "app/volumes/project_volumes.h"

#include "app/core/core.h"
#include "app/errors.h"
#include "base/pathutil.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "virtualvolume/location.h"

namespace zar::app {

namespace {

Error volumeRefusal(const Sentinel& s, std::string_view id) { return Errorf("%w: %q", s, id); }

}  // namespace

Result<std::vector<VolumeInfo>> ProjectVolumes::ListVolumes() {
  auto lk = core_.lock();
  return core_.listVolumesLocked();
}

Result<VolumeCheck> ProjectVolumes::CheckVolume(std::string_view id) {
  auto lk = core_.lock();
  auto info = core_.volumeByIDLocked(id);
  if (!info) return Fail(volumeRefusal(files::ErrUnknownVolume, id));
  if (info->Kind == "virtual") {
    VolumeCheck c;
    c.ID = info->ID;
    c.Kind = "virtual";
    c.Provider = info->Provider;
    c.Source = info->Source;
    c.IndexMode = info->IndexMode;
    c.ReadOnly = info->ReadOnly;
    c.State = core_.virtualVolumeStateLocked(info->ID);
    c.OK = true;
    if (auto abs = core_.resolveProviderAbsLocked(info->Source); !abs) {
      c.OK = false;
      c.Error = abs.error().Message();
    }
    return c;
  }
  VolumeCheck c = inspectVolumePath(info->ID, info->Path);
  c.IndexMode = info->IndexMode;
  c.ReadOnly = info->ReadOnly;
  c.State = core_.volumeStateLocked(info->ID, info->Path);
  return c;
}

Result<std::tuple<std::string, std::string, std::string>> ProjectVolumes::Resolve(std::string_view path) {
  auto rp = core_.resolveIO(path);
  if (!rp) return Fail(rp.error());
  return std::tuple{std::move(rp->abs), std::move(rp->volume), std::move(rp->rel)};
}

Result<std::string> ProjectVolumes::WritableZarDir(std::string_view dir) {
  auto lk = core_.lock();
  auto rp = core_.writableZarDirLocked(dir);
  if (!rp) return Fail(rp.error());
  return std::move(rp->canonical);
}

}  // namespace zar::app
