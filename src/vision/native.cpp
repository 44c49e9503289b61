#include "vision/native.h"

namespace zar::vision {

// Seam for the native ONNX runner, which is not part of this build yet: until it is,
// an engine without a module file has no guest and answers "vision: no guest module".
std::shared_ptr<Runner> NativeRunner() { return nullptr; }

}  // namespace zar::vision
