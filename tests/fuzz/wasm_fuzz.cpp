// libFuzzer target: WebAssembly module bytes through the scan of a plugin guest's
// surface (the module's sections, its exports and imports) and the check of that
// surface. The exports come sorted, the imports sorted by module then name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "plugincontract/guest/module.h"
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto surface = zar::plugincontract::guest::ScanGuestWASM(std::span<const uint8_t>(data, size));
  if (!surface) return 0;
  if (!std::is_sorted(surface->Exports.begin(), surface->Exports.end()))
    zar::fuzz::Broken("exports out of order", "");
  auto by_name = [](const auto& a, const auto& b) {
    return a.Module != b.Module ? a.Module < b.Module : a.Name < b.Name;
  };
  if (!std::is_sorted(surface->Imports.begin(), surface->Imports.end(), by_name))
    zar::fuzz::Broken("imports out of order", "");
  (void)zar::plugincontract::guest::ValidateGuestSurface(surface->Exports, surface->Imports);
  return 0;
}
