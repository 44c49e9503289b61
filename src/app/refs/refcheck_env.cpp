#include "app/refs/refcheck_env.h"

#include "app/core/core.h"

namespace zar::app {

Result<files::RefCheckEnv> refCheckEnvLocked(Core& core) {
  // Only ids and folders matter here, so the list goes without its scan states.
  auto list = ZAR_TRY(core.buildVolumeListLocked());
  files::RefCheckEnv env;
  for (const VolumeInfo& v : list) {
    if (v.Kind == "virtual" || v.Path.empty()) continue;
    env.Roots.push_back(files::VolumeRoot{v.ID, v.Path});
  }
  return env;
}

}  // namespace zar::app
