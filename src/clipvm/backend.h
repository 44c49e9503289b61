// Package-private: the configuration New builds and the engines a Runtime runs jobs
// on. A Backend is shared by every run of its Runtime, one Invoke at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clipvm/clipvm.h"

namespace zar::clipvm {

struct config {
  std::vector<uint8_t> module;
  int64_t memoryLimitBytes = 536870912;  // 512 MiB
  std::chrono::nanoseconds timeout = std::chrono::seconds(3600);
  std::string cache;  // compilation cache folder; empty: none
  bool native = false;
};

// Defaults, then the options in order; the first failure ends it. No engine at all
// is the no-module error.
zar::Result<config> resolveConfig(const std::vector<Option>& options);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status Close(const base::Context& ctx) = 0;
  // One run of the engine over a fresh file system made from tree.
  virtual zar::Result<Result> Invoke(const base::Context& ctx, const Tree& tree,
                                     const std::vector<std::string>& args) = 0;
};

zar::Result<std::unique_ptr<Backend>> newWASMBackend(const base::Context& ctx, const config& cfg);
zar::Result<std::unique_ptr<Backend>> newNativeBackend(const config& cfg);

// The encoded version query: {"op":"version","version":0,"inputs":null}.
zar::Result<std::string> versionQuery();
// Whether the version query's outcome lets the runtime be used (see runtime.cpp).
Status interpretVocabReply(const Result& reply);

}  // namespace zar::clipvm
