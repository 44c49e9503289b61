#include "plugincontract/manifest/semantics.h"

#include "plugincontract/manifest/reading.h"
#include "plugincontract/manifest/steps.h"

namespace zar::plugincontract::manifest {

InventorySet InventoryMemberSet(const Document& inventory) {
  InventorySet members;
  if (const auto* list = inventory.Get("members") ? inventory.Get("members")->AsList() : nullptr) {
    for (const auto& member : *list) {
      if (std::string_view path = textOf(&member, "path"); !path.empty()) members.emplace(path);
    }
  }
  return members;
}

Status ValidateManifestSemantics(const Document& manifest, const InventorySet& inventory) {
  for (const auto& step : kSemanticSteps) {
    if (auto st = step.Run(manifest, inventory); !st) return st;
  }
  return {};
}

}  // namespace zar::plugincontract::manifest
