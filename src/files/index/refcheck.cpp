// The reference-target check: a stored target is tested against the index first and the
// disk second, so a file the index has not seen yet still counts as present.
#include "files/index/refcheck.h"

#include <dirent.h>
#include <sys/stat.h>

#include "base/unicode.h"
#include "files/index/errors.h"
#include "files/index/store.h"

namespace zar::files {

bool volumeRootReadable(const std::string& path) {
  if (path.empty()) return false;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return false;
  closedir(d);
  return true;
}

std::pair<std::string, std::string> RefCheckEnv::CheckRefTarget(const Store* store, std::string_view target) const {
  std::string_view t = base::TrimUnicodeSpace(target);
  if (t.empty()) return {"", kRefMissingFile};
  auto stored = PersistZarPath(t);
  if (!stored) return {"", kRefMissingFile};
  auto parsed = ParseZarPath(*stored);
  if (!parsed) return {*stored, kRefMissingFile};
  const VolumeRoot* root = nullptr;
  for (const auto& r : Roots) {
    if (r.ID == parsed->Volume) {
      root = &r;
      break;
    }
  }
  if (root == nullptr) return {*stored, kRefUnknownVolume};
  if (!volumeRootReadable(root->Path)) return {*stored, kRefVolumeOffline};
  if (store != nullptr) {
    auto rec = store->GetVolume(parsed->Volume, *stored);
    if (rec && *rec) return {(*rec)->Path, ""};
  }
  auto resolved = ResolvePath(Roots, *stored);
  if (resolved) {
    struct stat sb;
    if (lstat(resolved->Abs.c_str(), &sb) == 0) return {*stored, ""};
    return {*stored, kRefMissingFile};
  }
  if (resolved.error().Message().find(ErrUnknownVolume.Text()) != std::string::npos) {
    return {*stored, kRefUnknownVolume};
  }
  return {*stored, kRefMissingFile};
}

}  // namespace zar::files
