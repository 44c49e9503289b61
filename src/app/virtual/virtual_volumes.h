// The virtual-volumes room: the provider registry of the engine, declaring and
// changing virtual volumes, expanding one folder at a time into the shared index's
// virtual rows, live listings and member reads. A class over the engine core; no
// provider is ever called with the main lock held. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/main_lock.h"
#include "app/engine_part.h"
#include "app/resolved.h"
#include "app/volumes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "files/index/record.h"
#include "virtualvolume/provider.h"

namespace zar::files {
struct Content;
struct ServeFile;
}  // namespace zar::files

namespace zar::app {

class Core;

class VirtualVolumes : public EnginePart {
 public:
  explicit VirtualVolumes(Core& core) : core_(core) {}

  // Creates the provider registry with the plugin provider (createVirtualRegistry).
  Status Open() override;

  // The outcome of one expansion.
  struct VirtualExpandResult {
    std::string VolumeID;
    std::string ParentZar;
    int64_t Indexed = 0;
    bool Truncated = false;

    bool operator==(const VirtualExpandResult&) const = default;
    static constexpr auto JsonFields() {
      using json::Field;
      using V = VirtualExpandResult;
      return json::Fields(Field("volumeId", &V::VolumeID), Field("parentZar", &V::ParentZar),
                          Field("indexed", &V::Indexed), Field("truncated", &V::Truncated, json::OmitEmpty));
    }
  };

  // Declares a virtual volume (state "not_scanned"; nothing is indexed).
  Result<VolumeInfo> AddVirtualVolume(std::string_view id, std::string_view provider, std::string_view source,
                                      std::string_view name);
  // Changes provider, source and name; a new provider or source drops the indexed members.
  Result<VolumeInfo> SetVirtualVolume(std::string_view id, std::string_view provider, std::string_view source,
                                      std::string_view name);
  // Lists one folder of the volume through its provider and indexes its children.
  Result<VirtualExpandResult> ExpandVirtualVolume(const base::Context& ctx, std::string_view id,
                                                  std::string_view parent, const virtualvolume::Caps& caps);
  // A folder's children asked live from the provider (at most 1000), as records.
  Result<std::vector<files::Record>> lazyVirtualChildren(const base::Context& ctx, std::string_view folder,
                                                         const config::Volume& row);
  // A member that the virtual index does not hold but a live listing of its folder shows
  // (what a browse of a folder never expanded lists), resolved as an expansion of that
  // folder would store it; nothing is stored. ErrNotFound when the provider lists no
  // such child.
  Result<resolvedPath> resolveListedMember(const base::Context& ctx, std::string_view path);
  // A window of a resolved member's content, read through its provider.
  Result<files::Content> readVirtualContent(const base::Context& ctx, int64_t offset, int64_t length,
                                            const resolvedPath& rp);
  // A resolved member opened for ranged serving: its content, read through the provider,
  // in a sealed in-memory file positioned at its start, with the row's time.
  Result<files::ServeFile> openVirtualForServe(const base::Context& ctx, const resolvedPath& rp);
  // Drops the indexed members of every virtual volume served by the plugin.
  Status purgeVirtualPartitionsForPlugin(std::string_view plugin_id);

 private:
  // What one expansion lists, prepared under mu_.
  struct virtualExpandPlan {
    std::string parent;     // stored path of the expanded folder
    std::string container;  // stored path of the container (the source for the root)
    std::string memberDir;
    int64_t limit = 0;
    int64_t depth = 0;
    config::Volume row;  // source in stored form
  };
  // One folder of the volume listed live: its stored path, the row with its source in
  // stored form, and the provider's answer.
  struct liveListing {
    std::string parent;
    config::Volume row;
    virtualvolume::ListResult listed;
  };
  Result<liveListing> listLive(const base::Context& ctx, std::string_view folder, const config::Volume& row);
  void createVirtualRegistry();
  Result<virtualExpandPlan> prepareVirtualExpandLocked(std::string_view id, std::string_view parent,
                                                       const virtualvolume::Caps& caps) REQUIRES(mainLock);
  Result<VirtualExpandResult> commitVirtualExpandLocked(const std::string& parent,
                                                        const std::vector<virtualvolume::Child>& children,
                                                        const config::Volume& row) REQUIRES(mainLock);
  // The stored path of a folder of the volume (or of its source) to expand or list.
  Result<std::string> normalizeVirtualParentLocked(std::string_view parent, const config::Volume& row)
      REQUIRES(mainLock);
  // The provider serving "plugin:" references through the plugin host (virtual/provider.h);
  // with no plugin host it answers every call with "virtual volume: unknown provider".
  std::shared_ptr<virtualvolume::Provider> pluginVirtualProvider();

  Core& core_;
};

}  // namespace zar::app
