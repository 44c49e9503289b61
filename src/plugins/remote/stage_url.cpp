#include "plugins/remote/stage_url.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "plugins/host/registry_transactions.h"
#include "plugins/lifecycle/stage_ops.h"
#include "plugins/remote/fetch.h"

namespace zar::plugins {

Result<Stage> PluginStageReleaseURL(RegistryTransactions* host, std::string_view url) {
  if (!host) return Fail(PluginsNotLoaded());
  // Staging starts only once the whole package is here, so a failed download leaves
  // nothing in the staging folder.
  auto bytes = std::make_shared<std::string>(ZAR_TRY(remote::FetchPluginSource(url)));
  auto offset = std::make_shared<size_t>(0);
  StageReader reader = [bytes, offset](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, bytes->size() - *offset);
    std::memcpy(buf, bytes->data() + *offset, k);
    *offset += k;
    return k;
  };
  return PluginStage(host, reader);
}

}  // namespace zar::plugins
