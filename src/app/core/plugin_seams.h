// The engine's questions to the plugin host, in one place: the rooms ask the core's
// seams (Core::plugins()) and never include the plugin subsystem, only the records it
// shares with them. Every answer of this
// base is the one an engine without a plugin host gives; the plugin room fills the seams
// by installing its own implementation while the engine opens.
//
// Safe to share between threads: this base keeps no state, and an implementation that
// does guards it itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events/project_events.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "files/index/record.h"
#include "host/report.h"
#include "menus/catalog.h"
#include "plugins/contrib/catalog_records.h"
#include "virtualvolume/provider.h"

namespace zar::app {

// A plugin's "default" virtual-volume contribution as the host describes it.
struct VirtualVolumeContribution {
  // Whether a file of the source folder, by its name, is a container of the plugin.
  std::function<bool(std::string_view name)> accepts;
  // The host's own record of the contribution, handed back to it for the listing and
  // the reads; opaque to the engine.
  std::shared_ptr<const void> hostRecord;
};

// A plugin converter's route from one file to a target format.
struct PluginConverterHop {
  std::string PluginID;
  std::string ContributionID;
  std::string Title;
  std::string DestinationFormat;     // as the plugin names it
  std::string DestinationExtension;  // with its dot
  bool Lossless = false;
  // The host's own record of the hop, handed back to it for the call; opaque here.
  std::shared_ptr<const void> hostRecord;
};

// What a plugin converter wrote: exactly the bytes its guest committed.
struct PluginConverted {
  std::string Bytes;
  bool Lossy = false;
  std::string Note;
  std::string MediaType;  // empty when the guest named none
};

// The catalogue extractor records are the plugin host's own, shared rather than copied.
using plugins::contrib::CatalogDisplayField;
using plugins::contrib::CatalogExtraction;
using plugins::contrib::CatalogExtractorContribution;
using plugins::contrib::CatalogExtractRequest;

// What the plugin registry holds of one plugin's release.
struct PluginReleaseState {
  bool Enabled = false;
  std::string ContentDigest;  // of the active release; empty when there is none
  bool Quarantined = false;
};

// The extractor call of an engine that has no plugin host.
inline const Sentinel ErrPluginsNotLoaded{"plugins not loaded"};

class PluginSeams : public ProjectEventSink {
 public:
  // The starter content a plugin gives new files of an extension (".sid"); none means
  // the built-in starter, or an empty file where there is none.
  virtual std::optional<std::string> starterFor(std::string_view /*ext*/) const { return std::nullopt; }
  // The plugin converter that turns src into dest's format; none (no plugin declares
  // the hop) means the conversion table's answer stands. Any other failure of the
  // lookup (two plugins declaring the hop, a registry that cannot be read) is an error.
  virtual Result<std::optional<PluginConverterHop>> converterHop(std::string_view /*src*/,
                                                                 std::string_view /*dest*/) const {
    return std::optional<PluginConverterHop>{};
  }
  // The plugin converters that start at the file's extension; none without a host.
  virtual Result<std::vector<PluginConverterHop>> converterTargets(std::string_view /*src*/) const {
    return std::vector<PluginConverterHop>{};
  }
  // Runs the hop on the indexed source file.
  virtual Result<PluginConverted> runConverter(const base::Context& /*ctx*/, const PluginConverterHop& /*hop*/,
                                               const files::Record& /*source*/) const {
    return Fail(ErrPluginsNotLoaded);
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
  // The menu destinations of the enabled plugins: their available panels and each view
  // of their admin pages, in the host's order.
  virtual std::vector<menus::Item> menuItems() const { return {}; }
  // The desktop openers the enabled plugins declare.
  virtual std::vector<host::PluginOpener> hostOpeners() const { return {}; }
  // Whether the enabled plugins contribute the vector workshop: the available panel
  // "workshop" of "zar.vectors"; without a host they contribute nothing.
  virtual bool vectorSearchAvailable() const { return false; }
  // Brings the document types' set of plugin widgets in line with the enabled plugins;
  // without a host no plugin contributes widgets, so the set is emptied.
  virtual void syncWidgetCatalog() const;
  // Prepares the package runtimes of the enabled plugins; without a host there are none.
  virtual void warmPackageRuntimes() const {}
  // The catalogue extractors of enabled, approved and granted plugins, by plugin id then
  // contribution id; without a host there are none, and that is no error.
  virtual Result<std::vector<CatalogExtractorContribution>> catalogExtractors() const {
    return std::vector<CatalogExtractorContribution>{};
  }
  // Runs an extractor on content, the source's window at the request's offset.
  virtual Result<CatalogExtraction> invokeCatalogExtractor(const base::Context& /*ctx*/, std::string_view /*content*/,
                                                           const CatalogExtractRequest& /*req*/) const {
    return Fail(ErrPluginsNotLoaded);
  }
  // The registry's record of the plugin id.
  virtual Result<PluginReleaseState> pluginRelease(std::string_view /*id*/) const { return Fail(ErrPluginsNotLoaded); }
  // One call of operation in the release content_digest of plugin id with input (JSON),
  // answered with the plugin's result document; the release must be allowed to run.
  virtual Result<std::string> invokePlugin(const base::Context& /*ctx*/, std::string_view /*id*/,
                                           std::string_view /*content_digest*/, std::string_view /*operation*/,
                                           std::string_view /*input*/) const {
    return Fail(ErrPluginsNotLoaded);
  }
};

}  // namespace zar::app
