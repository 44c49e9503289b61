// libFuzzer target: the image header readers over arbitrary bytes, behind every
// signature (the first byte picks one, so each reader sees most inputs).
#include <cstddef>
#include <cstdint>
#include <string>

#include "files/scan/imageinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kSignatures[] = {
      std::string("\xFF\xD8\xFF", 3), std::string("\x89PNG\r\n\x1a\n", 8), "GIF89a", "BM",
      std::string("II\x2A\x00", 4),   std::string("MM\x00\x2A", 4),        "RIFF\0\0\0\0WEBP", ""};
  std::string raw(reinterpret_cast<const char*>(data), size);
  zar::files::DecodeImageSize(raw);
  if (size == 0) return 0;
  const std::string& sig = kSignatures[data[0] % (sizeof(kSignatures) / sizeof(kSignatures[0]))];
  std::string framed = sig + raw.substr(1);
  if (sig.rfind("RIFF", 0) == 0) framed = std::string("RIFF\0\0\0\0WEBP", 12) + raw.substr(1);
  zar::files::DecodeImageSize(framed);
  return 0;
}
