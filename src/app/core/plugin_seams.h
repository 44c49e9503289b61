// The engine's questions to the plugin host, in one place: the rooms ask the core's
// seams (Core::plugins()) and never include the plugin subsystem. Every answer of this
// base is the one an engine without a plugin host gives; the plugin room fills the seams
// by installing its own implementation while the engine opens.
//
// Safe to share between threads: this base keeps no state, and an implementation that
// does guards it itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/events/project_events.h"
#include "base/context.h"
#include "base/error.h"
#include "virtualvolume/provider.h"

namespace zar::app {

// A plugin's "default" virtual-volume contribution as the host describes it.
struct VirtualVolumeContribution {
  // Whether a file of the source folder, by its name, is a container of the plugin.
  std::function<bool(std::string_view name)> accepts;
};

// A plugin converter's route from one file to a target format.
struct PluginConverterHop {};

class PluginSeams : public ProjectEventSink {
 public:
  // The starter content a plugin gives new files of an extension (".playlist"); none
  // means the built-in starter.
  virtual std::optional<std::string> starterFor(std::string_view /*ext*/) const { return std::nullopt; }
  // The plugin converter that turns src into dest's format; none means the conversion
  // table's answer stands.
  virtual std::optional<PluginConverterHop> converterHop(std::string_view /*src*/, std::string_view /*dest*/) const {
    return std::nullopt;
  }
  // The plugin's virtual-volume contribution; without a host, the unknown-provider error.
  virtual Result<VirtualVolumeContribution> virtualVolumeContribution(std::string_view /*plugin_id*/) const {
    return Fail(virtualvolume::ErrUnknownProvider);
  }
  // The plugin's listing inside one of its containers.
  virtual Result<virtualvolume::ListResult> listVirtualVolume(const base::Context& /*ctx*/,
                                                              const VirtualVolumeContribution& /*c*/,
                                                              const virtualvolume::ListRequest& /*req*/) const {
    return Fail(virtualvolume::ErrUnknownProvider);
  }
  // One member's content, read by the plugin.
  virtual Result<virtualvolume::ReadResult> readVirtualVolume(const base::Context& /*ctx*/,
                                                              const VirtualVolumeContribution& /*c*/,
                                                              const virtualvolume::ReadRequest& /*req*/) const {
    return Fail(virtualvolume::ErrUnknownProvider);
  }
  // Whether an enabled plugin contributes a vector search.
  virtual bool vectorSearchAvailable() const { return false; }
  // Brings the document types' set of plugin widgets in line with the enabled plugins;
  // without a host no plugin contributes widgets, so the set is emptied.
  virtual void syncWidgetCatalog() const;
  // Prepares the package runtimes of the enabled plugins; without a host there are none.
  virtual void warmPackageRuntimes() const {}
};

}  // namespace zar::app
