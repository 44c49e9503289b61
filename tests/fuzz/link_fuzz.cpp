// libFuzzer target: link file bytes through the reader and the index state of a link
// (whose chain is followed in an empty volume); a definition that reads must write a
// file that reads back as the same definition and writes again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/fsutil.h"
#include "files/docs/linkformat.h"
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string& root = zar::fuzz::EmptyFolder("zar-fuzz-link-");
  zar::files::indexLinkAt(root, {{"home", root}, {"media", root + "/m"}}, bytes);
  auto link = zar::files::ParseLink(bytes);
  if (!link) return 0;
  auto written = zar::files::MarshalLink(link->Target, link->TargetKind, link->Extra);
  if (!written) {
    // Escapes may grow a file near the size limit past it; a small one must write.
    if (bytes.size() * 6 + 64 > zar::files::kMaxLinkBytes) return 0;
    zar::fuzz::Broken("a definition that read does not write", bytes);
  }
  auto again = zar::files::ParseLink(*written);
  if (!again) zar::fuzz::Broken("a written link does not read back", *written + " -> " + again.error().Message());
  if (again->Target != link->Target || again->TargetKind != link->TargetKind) {
    zar::fuzz::Broken("a written link reads back as another", *written);
  }
  auto rewritten = zar::files::MarshalLink(again->Target, again->TargetKind, again->Extra);
  if (!rewritten || *rewritten != *written) zar::fuzz::Broken("a link file changed on a second write", *written);
  return 0;
}
