// The entry of the native engine module: the one exported symbol (the build hides
// every other one, so FFmpeg's names never meet the executable's).
#include "clipvm/native/engine.h"

namespace {

const zar_clipvm_native kTable = {
    ZAR_CLIPVM_NATIVE_ABI,
    zar::clipvm::native::version,
    zar::clipvm::native::probe,
    zar::clipvm::native::process,
};

}  // namespace

extern "C" const zar_clipvm_native* zar_clipvm_native_v1(void) { return &kTable; }
