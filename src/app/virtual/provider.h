// The engine's provider of every "plugin:" virtual-volume reference. Listings inside a
// container and member reads go to the plugin's virtual-volume contribution through the
// plugin host; a listing of the source folder itself is answered here, from the folder
// on disk, with the contribution's extension test as the name filter. Stateless and
// safe to call from any thread; every call takes the engine's mu_ itself, so call it
// without mu_ held.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "virtualvolume/provider.h"

namespace zar::app {

class Core;

class PluginVirtualProvider final : public virtualvolume::Provider {
 public:
  // Whether a file of the source folder, by its name, is a container of the provider.
  using NameFilter = std::function<bool(std::string_view name)>;

  explicit PluginVirtualProvider(Core* core) : engine_(core) {}

  // The source folder (listSource) or, inside a container, the plugin's listing.
  Result<virtualvolume::ListResult> ListChildren(const base::Context& ctx,
                                                 const virtualvolume::ListRequest& req) override;
  // One member's content, read by the plugin.
  Result<virtualvolume::ReadResult> ReadChild(const base::Context& ctx,
                                              const virtualvolume::ReadRequest& req) override;

  // The regular files of the request's source folder that accepts lets through (an
  // empty filter lets every name through), by name in byte order, as containers: at
  // most ChildrenLimit of the request's caps, Truncated when one more was left. The
  // folder must lie in a folder volume, links resolved.
  Result<virtualvolume::ListResult> listSource(const base::Context& ctx, const NameFilter& accepts,
                                               const virtualvolume::ListRequest& req);

 private:
  // The engine core whose registry holds this provider, so it outlives every call; null
  // makes every call fail with the unknown-provider error.
  Core* engine_;
};

}  // namespace zar::app
