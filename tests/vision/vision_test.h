// Shared pieces of the vision suites: the stand-in guests, model folders and tensors.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "vision/framing.h"
#include "../support/env.h"

namespace zar::vision::testing {

inline base::Context Bg() { return base::Context::Background(); }

inline std::string GuestPath(const char* name) { return std::string(ZAR_VISION_GUEST_DIR) + "/" + name + ".wasm"; }

inline std::string GuestBytes(const char* name) {
  auto bytes = base::ReadFileLimited(GuestPath(name), 64 << 20);
  return bytes ? *bytes : std::string();
}

// A private folder that goes away with the test.
struct TempDir {
  std::string path;
  TempDir() {
    auto d = base::MakeTempDir("zar-vision-test-");
    if (d) path = *d;
  }
  ~TempDir() { (void)base::RemoveAll(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A model folder under parent whose stand-in runner behaves as mode says ("" for the
// plain answering one).
inline std::string ModelDir(const std::string& parent, const std::string& name, const std::string& mode = "") {
  std::string dir = base::Join(parent, name);
  (void)base::MkdirAll(dir, 0755);
  if (!mode.empty()) (void)base::WriteFileAtomic(base::Join(dir, "mode"), mode + "\n");
  return dir;
}

inline Tensor Image(std::string name = "model.onnx") {
  Tensor t{std::move(name), {1, 3, 224, 224}};
  t.F32.assign(size_t{3} * 224 * 224, 0.25f);
  return t;
}

// The model name a stand-in runner's answer carries after the request length.
inline std::string NameOf(const std::vector<float>& v) {
  std::string s;
  for (size_t i = 1; i < v.size(); ++i) s.push_back(static_cast<char>(static_cast<int>(v[i])));
  return s;
}

using zar::testing::ScopedEnv;

}  // namespace zar::vision::testing
