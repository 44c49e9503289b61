// libFuzzer target: PMTiles bytes through the map archive's readers: the 127-byte
// header, and a directory as stored plain and gzipped. A header that reads writes
// back the same fields; a directory that decodes encodes and decodes to the same
// entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "maps/archive.h"
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto h = zar::maps::parseHeader(bytes)) {
    auto again = zar::maps::parseHeader(zar::maps::serializeHeader(*h));
    if (!again) zar::fuzz::Broken("a written header does not read", again.error().Message());
    if (!(*again == *h)) zar::fuzz::Broken("a header reads back with other fields", "");
  }
  for (uint8_t compression : {uint8_t{1}, uint8_t{2}}) {
    auto dir = zar::maps::decodeDir(bytes, compression);
    if (!dir) continue;
    auto encoded = zar::maps::encodeDir(*dir, 1);
    if (!encoded) continue;
    auto back = zar::maps::decodeDir(*encoded, 1);
    if (!back || *back != *dir) zar::fuzz::Broken("a directory decodes to other entries after a write", "");
  }
  size_t pos = 0;
  while (pos < size && zar::maps::readVarint(bytes, pos)) {
  }
  return 0;
}
