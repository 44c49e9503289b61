#include "embed/builtin.h"

#include "base/hash.h"

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

// The image made by the build-time generator, and its token index made from it.
extern "C" const char zar_builtin_model[];
extern "C" const char zar_builtin_model_end[];
extern "C" const int32_t zar_builtin_model_index[];
extern "C" const int32_t zar_builtin_model_index_end[];

namespace zar::embed {
namespace {

std::string_view builtInImage() {
  return std::string_view(zar_builtin_model, static_cast<size_t>(zar_builtin_model_end - zar_builtin_model));
}

}  // namespace

Result<ModelPtr> BuiltIn() {
  static std::once_flag once;
  static Result<ModelPtr> stored = Fail("embed: built-in model: not loaded");
  std::call_once(once, [] {
    const std::span<const int32_t> index(zar_builtin_model_index,
                                         static_cast<size_t>(zar_builtin_model_index_end - zar_builtin_model_index));
    auto m = LoadStatic(builtInImage(), kBuiltInName, index);
    stored = m ? Result<ModelPtr>(*m) : Fail(Wrap(m.error(), "embed: built-in model"));
  });
  return stored;
}

const std::string& BuiltInDigest() {
  static const std::string digest = base::Sha256Hex(builtInImage());
  return digest;
}

}  // namespace zar::embed
