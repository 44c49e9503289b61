// libFuzzer target: request bodies through the JSON decoder the routes use, into a
// free value and into records shaped like the routes' own (names, counts, flags, lists,
// optional and nested members), loose and strict. A value that decoded encodes, and its
// encoding reads back into the same encoding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "roundtrip.h"

namespace {

struct Inner {
  std::string Path;
  int64_t Size = 0;
  static constexpr auto JsonFields() {
    return zar::json::Fields(zar::json::Field("path", &Inner::Path), zar::json::Field("size", &Inner::Size));
  }
};

// The members of the folder, move and session bodies together.
struct Body {
  std::string Dir;
  std::string Name;
  std::vector<std::string> Paths;
  bool Overwrite = false;
  int64_t Limit = 0;
  double Ratio = 0;
  std::optional<std::string> Target;
  std::vector<Inner> Items;
  zar::json::Value Extra;
  static constexpr auto JsonFields() {
    using zar::json::Field;
    return zar::json::Fields(Field("dir", &Body::Dir), Field("name", &Body::Name), Field("paths", &Body::Paths),
                             Field("overwrite", &Body::Overwrite), Field("limit", &Body::Limit),
                             Field("ratio", &Body::Ratio), Field("target", &Body::Target),
                             Field("items", &Body::Items), Field("extra", &Body::Extra));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zar::json::Value v;
  if (zar::json::Decode(bytes, v)) {
    zar::fuzz::RoundTrip(v, [](const std::string& text) -> zar::Result<zar::json::Value> {
      zar::json::Value again;
      ZAR_CHECK(zar::json::Decode(text, again));
      return again;
    });
  }
  for (bool strict : {false, true}) {
    Body b;
    zar::json::DecodeOptions opts;
    opts.strict = strict;
    if (!zar::json::Decode(bytes, b, opts)) continue;
    zar::fuzz::RoundTrip(b, [](const std::string& text) -> zar::Result<Body> {
      Body again;
      ZAR_CHECK(zar::json::Decode(text, again));
      return again;
    });
  }
  return 0;
}
