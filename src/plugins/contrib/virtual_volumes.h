// Virtual volumes served by plugins: a plugin's "default" virtual_volumes entry lists
// and reads the inside of container files (archives, disk images) that lie directly in
// a volume's source folder. The engine's requests are checked before any worker starts
// and the guest's answers strictly after; whatever is wrong with either is the
// virtual-volume invalid-request (or cap-exceeded) error, so the engine can tell them
// from problems of the provider itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugincontract/blobs/blobs.h"
#include "virtualvolume/provider.h"

namespace zar::plugins {
class ContributionCalls;  // plugins/host/contribution_calls.h
}  // namespace zar::plugins

namespace zar::plugins::contrib {

inline constexpr size_t kMaxVirtualVolumeResultBytes = 8388608;
inline constexpr int64_t kMaxVirtualVolumeBlobBytes = 8388608;

struct VirtualVolumeContribution {
  std::string PluginID;
  std::string ContributionID = "default";
  std::string ContentDigest;
  std::string ListEntrypoint;
  std::string ReadEntrypoint;
  std::vector<std::string> Extensions;  // as written

  // Whether the last element of path, lower-cased, ends with one of the extensions.
  bool accepts(std::string_view path) const;
};

// The same test for the engine's listing of a source folder.
bool VirtualVolumeAccepts(const VirtualVolumeContribution& c, std::string_view path);

// The plugin's "default" virtual volume, refused with the exact reason when the plugin
// cannot serve it. Takes mu for the whole call.
Result<VirtualVolumeContribution> ResolveVirtualVolumeContribution(ContributionCalls* host, std::string_view plugin_id);

// The direct children of a folder inside the request's container, checked.
Result<virtualvolume::ListResult> PluginListVirtualVolume(ContributionCalls* host, const base::Context& ctx,
                                                          const VirtualVolumeContribution& c,
                                                          const virtualvolume::ListRequest& req);
// One member's bytes, MIME type and size, checked against what the guest announced.
Result<virtualvolume::ReadResult> PluginReadVirtualVolume(ContributionCalls* host, const base::Context& ctx,
                                                          const VirtualVolumeContribution& c,
                                                          const virtualvolume::ReadRequest& req);

// The container must be a file directly inside the source folder, on its volume.
Status validateVirtualContainer(std::string_view source, std::string_view container);

}  // namespace zar::plugins::contrib
