// The native ONNX runner, which serves sessions when no module file replaces it. The
// runner itself lives in the loadable module zar_vision_native.so beside the
// executable (onnx_native.h), opened on the first inference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "vision/onnx_native.h"
#include "vision/session.h"

namespace zar::vision {

// What one session may hold at once: the memory a guest is given (8192 pages).
inline constexpr uint64_t kRunnerMemoryBytes = uint64_t{8192} << 16;
// The largest model file a session reads: a larger one could not run within the memory.
inline constexpr size_t kMaxModelBytes = kRunnerMemoryBytes;

// The module's table, from module_path or, when it is empty, from beside the
// executable (opened once per process); "vision engine unavailable: <reason>" when it
// cannot be opened or is of another interface.
Result<const zar_vision_native*> NativeTable(const std::string& module_path = {});

// A native runner for one engine (closed with it), or the module's error.
Result<std::shared_ptr<Runner>> NativeRunner(const std::string& module_path = {});

}  // namespace zar::vision
