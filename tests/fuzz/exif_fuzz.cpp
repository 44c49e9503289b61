// libFuzzer target: the EXIF reader, the JPEG segment walk and the date parser over
// arbitrary bytes. Any crash, sanitizer report or over-read is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/scan/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly sized copy, so a read one byte past the input is caught.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string_view in(bytes);
  zar::files::EXIF e = zar::files::parseEXIF(in);
  zar::files::ParseEXIFTime(e.DateTime);
  zar::files::ParseEXIFTime(in.substr(0, 64));
  zar::files::jpegAPP1Exif(in);
  zar::files::readTIFFEXIF(in);
  return 0;
}
