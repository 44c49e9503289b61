// The native ONNX runner, which serves sessions when no module file replaces it.
#pragma once

#include <memory>

#include "vision/session.h"

namespace zar::vision {

// A native runner for one engine (closed with it), or none while this build carries none.
std::shared_ptr<Runner> NativeRunner();

}  // namespace zar::vision
