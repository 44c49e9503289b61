#include "plugincontract/manifest/semantics.h"

#include "plugincontract/manifest/steps.h"

namespace zar::plugincontract::manifest {

Status ValidateManifestSemantics(const Document& manifest, const InventorySet& inventory) {
  for (const auto& step : kSemanticSteps) {
    if (auto st = step.Run(manifest, inventory); !st) return st;
  }
  return {};
}

}  // namespace zar::plugincontract::manifest
