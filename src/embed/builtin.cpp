#include "embed/builtin.h"

#include <mutex>
#include <string_view>

namespace zar::embed {
namespace {

// Seam: the generated image is not embedded in this build yet, so the built-in model
// reports its load failure until the build-time generator supplies the bytes.
std::string_view builtInImage() { return {}; }

}  // namespace

Result<ModelPtr> BuiltIn() {
  static std::once_flag once;
  static Result<ModelPtr> stored = Fail("embed: built-in model: not loaded");
  std::call_once(once, [] {
    auto m = LoadStatic(builtInImage(), kBuiltInName);
    stored = m ? Result<ModelPtr>(*m) : Fail(Wrap(m.error(), "embed: built-in model"));
  });
  return stored;
}

}  // namespace zar::embed
