#include "app/core/refcheck_env.h"

#include <algorithm>

#include "app/core/core.h"

namespace zar::app {

Result<files::RefCheckEnv> refCheckEnvLocked(Core& core) REQUIRES(mainLock) {
  // Only ids and folders matter here, so the list goes without its scan states.
  auto list = ZAR_TRY(core.buildVolumeListLocked());
  files::RefCheckEnv env;
  for (const VolumeInfo& v : list) {
    if (v.Kind == "virtual" || v.Path.empty()) continue;
    env.Roots.push_back(files::VolumeRoot{v.ID, v.Path});
  }
  return env;
}

Result<std::pair<std::vector<std::shared_ptr<files::Store>>, files::RefCheckEnv>> refCheckStoresAndEnv(Core& core) {
  auto lk = core.lock();
  files::RefCheckEnv env = ZAR_TRY(refCheckEnvLocked(core));
  auto stores = ZAR_TRY(core.volumeIndexStoresLocked({}));
  std::vector<std::shared_ptr<files::Store>> out;
  for (volumeIndexStore& s : stores.first) {
    if (s.St && std::find(out.begin(), out.end(), s.St) == out.end()) out.push_back(std::move(s.St));
  }
  return std::pair{std::move(out), std::move(env)};
}

}  // namespace zar::app
