// libFuzzer target: site tree bytes through the reader, the validation, the index text
// and the structured references the scan keeps; a tree that reads must save and read
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/docs/sitetree.h"
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly sized copy, so a read one byte past the input is caught.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto tree = zar::files::ParseSiteTree(bytes);
  if (!tree) return 0;
  zar::files::siteTreeIndexText(*tree);
  zar::files::siteTreeFileRefs(*tree);
  if (tree->Nodes) {
    for (const zar::files::SiteTreeNode& n : *tree->Nodes) {
      const zar::files::SiteTreeCollect* c = n.Collect ? &*n.Collect : nullptr;
      zar::files::CollectType(c);
      zar::files::CollectStatus(c);
      zar::files::CollectSort(c);
      zar::files::CollectOrder(c);
    }
  }
  zar::fuzz::RoundTrip(*tree, [](std::string_view text) { return zar::files::ParseSiteTree(text); });
  return 0;
}
