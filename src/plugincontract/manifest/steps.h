// The steps of the manifest's second pass, in the order they run. Each step is a pure
// function of the decoded manifest and the inventory member set; the first violation
// ends the pass, so a manifest with several faults reports only the earliest. Each
// step's rules live in the file of its contribution kind.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"
#include "plugincontract/manifest/semantics.h"

namespace zar::plugincontract::manifest {

// One step. Steps that do not look at package contents ignore the inventory.
using SemanticStep = Status (*)(const Document& manifest, const InventorySet& inventory);

struct SemanticStepRow {
  int Number;
  std::string_view Checks;  // what the step looks at, for readers of the table
  SemanticStep Run;
};

// The icon names an inventoried SVG member.
Status stepIcon(const Document& manifest, const InventorySet& inventory);
// The state declaration under "x" and the plugin.state request.
Status stepStateDeclaration(const Document& manifest, const InventorySet& inventory);
Status stepInspectors(const Document& manifest, const InventorySet& inventory);
Status stepConverters(const Document& manifest, const InventorySet& inventory);
Status stepEvents(const Document& manifest, const InventorySet& inventory);
// Services and scheduled contributions.
Status stepServices(const Document& manifest, const InventorySet& inventory);
Status stepCatalogExtractors(const Document& manifest, const InventorySet& inventory);
// Every http.client request (not only the first).
Status stepHTTPClient(const Document& manifest, const InventorySet& inventory);
// The project.files.write request.
Status stepFilesWrite(const Document& manifest, const InventorySet& inventory);
Status stepExecutables(const Document& manifest, const InventorySet& inventory);
Status stepStaticPlayers(const Document& manifest, const InventorySet& inventory);
Status stepVirtualVolumes(const Document& manifest, const InventorySet& inventory);
Status stepSettings(const Document& manifest, const InventorySet& inventory);
Status stepOffers(const Document& manifest, const InventorySet& inventory);
// Viewers that occupy the preview and offers on files.preview.
Status stepPreview(const Document& manifest, const InventorySet& inventory);
Status stepWidgets(const Document& manifest, const InventorySet& inventory);
Status stepHostOpeners(const Document& manifest, const InventorySet& inventory);
// The admin module.
Status stepAdmin(const Document& manifest, const InventorySet& inventory);
// Viewers and panels with their browser frame.
Status stepViewersAndPanels(const Document& manifest, const InventorySet& inventory);

// The order is part of the contract: packages see the earliest violation, so moving a
// step changes which message a faulty package gets.
inline constexpr std::array<SemanticStepRow, 19> kSemanticSteps{{
    {1, "icon", stepIcon},
    {2, "state declaration", stepStateDeclaration},
    {3, "inspectors", stepInspectors},
    {4, "converters", stepConverters},
    {5, "events", stepEvents},
    {6, "services and scheduled", stepServices},
    {7, "catalog extractors", stepCatalogExtractors},
    {8, "http.client requests", stepHTTPClient},
    {9, "project.files.write request", stepFilesWrite},
    {10, "executables", stepExecutables},
    {11, "static players", stepStaticPlayers},
    {12, "virtual volumes", stepVirtualVolumes},
    {13, "settings", stepSettings},
    {14, "offers", stepOffers},
    {15, "preview replacement", stepPreview},
    {16, "widgets", stepWidgets},
    {17, "host openers", stepHostOpeners},
    {18, "admin module", stepAdmin},
    {19, "viewers and panels", stepViewersAndPanels},
}};

}  // namespace zar::plugincontract::manifest
