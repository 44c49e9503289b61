// libFuzzer target: the FFmpeg engine's job texts and replies as the runtime and the
// native engine read them (a job, a probe reply, a version reply); each that reads must
// write and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clipvm/backend.h"
#include "clipvm/jobspec.h"
#include "roundtrip.h"

namespace {

template <class T>
void readBack(const std::string& bytes) {
  T v;
  if (!zar::json::Decode(bytes, v)) return;
  zar::fuzz::RoundTrip(v, [](std::string_view text) -> zar::Result<T> {
    T back;
    ZAR_CHECK(zar::json::Decode(text, back));
    return back;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  readBack<zar::clipvm::jobSpec>(bytes);
  readBack<zar::clipvm::probeReply>(bytes);
  readBack<zar::clipvm::engineVocab>(bytes);
  (void)zar::clipvm::interpretVocabReply(zar::clipvm::Result{0, bytes, ""});
  return 0;
}
