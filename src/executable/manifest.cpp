#include "executable/manifest.h"

namespace zar::executable {

Result<Manifest> UnmarshalManifest(std::string_view data) {
  Manifest m;
  Status st = json::Decode(data, m);
  if (!st) return Fail(st.error());
  return m;
}

}  // namespace zar::executable
