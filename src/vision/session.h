// What runs the sessions of a vision engine. A session serves the requests of one
// model folder: it reads requests from In one after another, answers each with one
// reply on Out, and ends when In ends; a session that cannot answer writes its reason
// to Err and ends with an error. Two kinds exist: an instance of a WebAssembly guest
// module (guest_runner.cpp), and the native ONNX runner (native.h). A Runner is shared
// by the sessions of one engine, which run on threads of their own, one at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wasm/streams.h"

namespace zar::vision {

struct SessionIO {
  std::string Name;  // "vision-1", "vision-2" ...
  std::string Dir;   // the absolute model folder, the guest's /models
  std::shared_ptr<wasm::InputStream> In;
  std::shared_ptr<wasm::OutputStream> Out;
  std::shared_ptr<wasm::OutputStream> Err;
  // Fires when the engine interrupts the session (a call's deadline, the engine's close).
  wasm::StopFn Stop;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs one session to its end on the calling thread: no error when it ended because
  // its input ended (a guest's exit status 0 included), else why it ended.
  virtual Status Run(SessionIO io) = 0;
  // Releases what the runner holds once its sessions have ended.
  virtual Status Close() = 0;
};

// A runner whose sessions are instances of module, compiled once, each with an 8192-page
// memory limit; cache_dir is the compilation cache folder ("" for none).
Result<std::shared_ptr<Runner>> NewGuestRunner(std::string_view module, const std::string& cache_dir);

}  // namespace zar::vision
