// libFuzzer target: a hub changeset as a member submits it, through the decoder the
// hub reads it with: a changeset that decodes encodes, and its encoding reads back
// into the same encoding (the hub stores the encoding and hands it to every member).
#include <cstddef>
#include <cstdint>
#include <string>

#include "hub/records.h"
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zar::hub::Changeset cs;
  if (!zar::json::Decode(bytes, cs)) return 0;
  zar::fuzz::RoundTrip(cs, [](const std::string& text) -> zar::Result<zar::hub::Changeset> {
    zar::hub::Changeset again;
    ZAR_CHECK(zar::json::Decode(text, again));
    return again;
  });
  for (const auto& op : cs.Operations) (void)zar::json::Encode(op);
  return 0;
}
