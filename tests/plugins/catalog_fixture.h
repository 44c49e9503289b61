// The catalogue extractor guest as an enabled plugin of a runtime project. Header-only.
#pragma once

#include <string>
#include <vector>

#include "catalog_guest.h"
#include "runtime_fixture.h"

namespace zar::plugins::catalogtest {

// Stores the release with the extractors named by entries and grants them; the
// release's content digest.
inline std::string AddCatalogPlugin(runtimetest::RuntimeProject& p, const std::vector<std::string>& entries) {
  const std::string digest = p.Add(std::string(kPlugin), runtimetest::Guest("catalogtext"),
                                   [&](testing::PluginPackage& pkg) { pkg.Manifest += CatalogManifest(entries); })
                                 .Digest;
  p.Entry(kPlugin).Grants->Grants = CatalogGrants(entries);
  p.Save();
  return digest;
}

}  // namespace zar::plugins::catalogtest
