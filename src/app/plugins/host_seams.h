// The core's plugin seams answered by the project's plugin host: the project events of
// the event hub, new-file starters, the virtual volumes of plugin providers, the widget
// catalogue of the document types, the package-runtime warm-up and the catalogue
// extractors. Installed once while the engine opens, right after the host is loaded.
//
// Safe from any thread: the host takes its own locks, and this keeps nothing else.
#pragma once

#include <memory>
#include <vector>

#include "app/core/plugin_seams.h"
#include "plugins/contrib/contributions.h"

namespace zar::plugins {
class Host;
}  // namespace zar::plugins

namespace zar::app {

// Whether the panels hold the vector workshop, "zar.vectors" "workshop", available.
bool vectorWorkshopAvailable(const std::vector<plugins::contrib::PanelContribution>& panels);

class HostSeams final : public PluginSeams {
 public:
  explicit HostSeams(std::shared_ptr<plugins::Host> host) : host_(std::move(host)) {}

  bool hostLoaded() const override { return true; }
  // A root event of class cls with the payload's members; flush dispatches the host's
  // pending "file.indexed" batch before returning.
  void enqueueProjectEvent(const base::Context& ctx, std::string_view cls, const std::string& payload,
                           bool flush) override;
  std::optional<std::string> starterFor(std::string_view ext) const override;
  Result<std::optional<PluginConverterHop>> converterHop(std::string_view src, std::string_view dest) const override;
  Result<std::vector<PluginConverterHop>> converterTargets(std::string_view src) const override;
  Result<PluginConverted> runConverter(const base::Context& ctx, const PluginConverterHop& hop,
                                       const files::Record& source) const override;
  std::vector<menus::Item> menuItems() const override;
  std::vector<host::PluginOpener> hostOpeners() const override;
  // False when the host cannot list its contributions.
  bool vectorSearchAvailable() const override;
  Result<VirtualVolumeContribution> virtualVolumeContribution(std::string_view plugin_id) const override;
  Result<virtualvolume::ListResult> listVirtualVolume(const base::Context& ctx, const VirtualVolumeContribution& c,
                                                      const virtualvolume::ListRequest& req) const override;
  Result<virtualvolume::ReadResult> readVirtualVolume(const base::Context& ctx, const VirtualVolumeContribution& c,
                                                      const virtualvolume::ReadRequest& req) const override;
  void syncWidgetCatalog() const override;
  void warmPackageRuntimes() const override;
  Result<std::vector<CatalogExtractorContribution>> catalogExtractors() const override;
  Result<CatalogExtraction> invokeCatalogExtractor(const base::Context& ctx, std::string_view content,
                                                   const CatalogExtractRequest& req) const override;
  Result<PluginReleaseState> pluginRelease(std::string_view id) const override;
  Result<std::string> invokePlugin(const base::Context& ctx, std::string_view id, std::string_view content_digest,
                                   std::string_view operation, std::string_view input) const override;

 private:
  // The host once it followed what other processes wrote to its registry files, so
  // every seam answers by the registry as it is now.
  plugins::Host* followedHost() const;
  std::shared_ptr<plugins::Host> host_;
};

}  // namespace zar::app
