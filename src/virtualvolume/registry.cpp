#include "virtualvolume/registry.h"

#include <mutex>

namespace zar::virtualvolume {

void Registry::Register(std::string_view ref, std::shared_ptr<Provider> provider) {
  if (!provider) return;
  std::unique_lock lk(mu_);
  providers_.insert_or_assign(std::string(ref), std::move(provider));
}

Result<std::shared_ptr<Provider>> Registry::ProviderFor(std::string_view ref) const {
  std::shared_ptr<Provider> found;
  {
    std::shared_lock lk(mu_);
    if (auto it = providers_.find(ref); it != providers_.end()) {
      found = it->second;
    } else if (auto parsed = ParseProviderRef(ref); parsed && parsed->Kind == kKindPlugin) {
      // Plugin references share one provider that asks the plugin host; stub
      // references have no such fallback and must be registered one by one.
      if (auto any = providers_.find(kPluginPrefix); any != providers_.end()) found = any->second;
    }
  }
  if (!found) return Fail(Errorf("%w: %s", ErrUnknownProvider, ref));
  return found;
}

Result<ListResult> Registry::ListChildren(const base::Context& ctx, const ListRequest& req) const {
  ZAR_CHECK(ValidateListRequest(req));
  auto provider = ZAR_TRY(ProviderFor(req.Provider));
  return provider->ListChildren(ctx, req);
}

Result<ReadResult> Registry::ReadChild(const base::Context& ctx, const ReadRequest& req) const {
  ZAR_CHECK(ValidateReadRequest(req));
  auto provider = ZAR_TRY(ProviderFor(req.Provider));
  return provider->ReadChild(ctx, req);
}

Registry& DefaultRegistry() {
  // Never destroyed: engines and their tasks may still look it up during exit.
  static Registry* reg = new Registry();
  return *reg;
}

}  // namespace zar::virtualvolume
