// libFuzzer target: archive bytes through the ZIP reader the plugin, extension and
// extract-all packages are read with: the central directory, then every member read to
// its end (bounded in all), as a package check reads them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "roundtrip.h"
#include "zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = zar::base::Join(zar::fuzz::EmptyFolder("zar-fuzz-zip-"), "input.zip");
  if (!zar::base::WriteFileAtomic(path, std::string(reinterpret_cast<const char*>(data), size), 0644)) std::abort();
  auto archive = zar::zip::ZipArchive::Open(path);
  if (!archive) return 0;
  // A member may inflate far beyond its archive: what one input may read is bounded.
  size_t budget = size_t{64} << 20;
  char buf[65536];
  for (const zar::zip::ZipEntry& e : (*archive)->Entries()) {
    (void)e.UnixMode();
    (void)e.IsDir();
    if ((*archive)->Find(e.Name) == nullptr) zar::fuzz::Broken("a listed entry is not found by its name", e.Name);
    auto member = (*archive)->Open(e);
    if (!member) continue;
    while (budget > 0) {
      auto n = member->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      budget -= std::min(budget, *n);
    }
  }
  return 0;
}
