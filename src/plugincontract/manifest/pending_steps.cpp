// Steps whose rules belong to contribution kinds not built yet. Each accepts until its
// rules land in a file of their own, which then replaces the definition here.
#include "plugincontract/manifest/steps.h"

namespace zar::plugincontract::manifest {

Status stepStateDeclaration(const Document&, const InventorySet&) { return {}; }
Status stepInspectors(const Document&, const InventorySet&) { return {}; }
Status stepConverters(const Document&, const InventorySet&) { return {}; }
Status stepEvents(const Document&, const InventorySet&) { return {}; }
Status stepServices(const Document&, const InventorySet&) { return {}; }
Status stepCatalogExtractors(const Document&, const InventorySet&) { return {}; }
Status stepFilesWrite(const Document&, const InventorySet&) { return {}; }
Status stepExecutables(const Document&, const InventorySet&) { return {}; }
Status stepVirtualVolumes(const Document&, const InventorySet&) { return {}; }
Status stepSettings(const Document&, const InventorySet&) { return {}; }

}  // namespace zar::plugincontract::manifest
