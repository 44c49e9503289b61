// The frame's icon step: the manifest's icon names an inventoried SVG member. The
// icon's own bytes are checked with the package tree.
#include "plugincontract/icon/icon.h"
#include "plugincontract/manifest/steps.h"

namespace zar::plugincontract::manifest {

Status stepIcon(const Document& manifest, const InventorySet& inventory) {
  return icon::validateIconIdentity(manifest, &inventory);
}

}  // namespace zar::plugincontract::manifest
