// libFuzzer target: FTP directory answers through the MLSD reader and the LIST reader
// (Unix and DOS forms), each entry's fields read as a listing's user reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remotes/ftp/ftp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto& listed : {zar::remotes::parseMLSD(body), zar::remotes::parseLIST(body)}) {
    for (const zar::remotes::ftpListing& e : listed) (void)zar::remotes::slashTrim(e.Name);
  }
  return 0;
}
