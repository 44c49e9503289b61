// Steps whose rules belong to contribution kinds not built yet. Each accepts until its
// rules land in a file of their own, which then replaces the definition here.
#include "plugincontract/manifest/steps.h"

namespace zar::plugincontract::manifest {

Status stepEvents(const Document&, const InventorySet&) { return {}; }
Status stepServices(const Document&, const InventorySet&) { return {}; }
Status stepExecutables(const Document&, const InventorySet&) { return {}; }
Status stepStaticPlayers(const Document&, const InventorySet&) { return {}; }
Status stepVirtualVolumes(const Document&, const InventorySet&) { return {}; }
Status stepSettings(const Document&, const InventorySet&) { return {}; }

}  // namespace zar::plugincontract::manifest
