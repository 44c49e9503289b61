// The vision helper module: an operator's WASI command named by ZAR_VISION_HELPER that
// labels one image file per run. It gets the file as "/in/image" and {"path": ...} on
// its standard input, and answers {"labels": [{"name", "score"}...]} on its standard
// output; the host keeps the three best. Its state lives in the project's vision Engine
// (engine.h), which runs it through HelperLabels.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vision/raster.h"

namespace zar::wasm {
class Runtime;
class CompiledModule;
}  // namespace zar::wasm

namespace zar::vision {

inline const Sentinel ErrHelperNotSet{"vision: ZAR_VISION_HELPER is not set"};

// A run that has not ended by then is stopped.
inline constexpr std::chrono::seconds kHelperTimeout{60};

struct HelperLabel {
  std::string Name;
  double Score = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &HelperLabel::Name), json::Field("score", &HelperLabel::Score));
  }
};

// ZAR_VISION_HELPER is set, not empty, and names a regular file (links followed).
// Asked anew on every call; only metadata is read.
bool HelperPresent();
// The whole module file named by ZAR_VISION_HELPER.
Result<std::string> helperModuleBytes();
// src's bytes into a new or truncated dst; the error of closing dst, or the first before it.
Status copyFile(const std::string& dst, const std::string& src);

// The helper's part of an engine. Set up once, on the first run; the outcome, success
// or error, stays for the engine's life.
struct helperEngine {
  std::once_flag once;
  // Guards rt, compiled and cache against closeHelper while a run takes them; a leaf lock.
  std::mutex mu;
  std::shared_ptr<wasm::Runtime> rt;                      // cleared by closeHelper
  std::shared_ptr<const wasm::CompiledModule> compiled;  // cleared by closeHelper
  std::string cache;                                     // the compilation cache folder, when made
  std::optional<Error> err;
  // Runs so far; names the instances "vision-helper-N".
  std::atomic<uint64_t> runs{0};
  std::chrono::nanoseconds timeout = kHelperTimeout;
};

}  // namespace zar::vision
