// Package-private: the hold an engine command keeps on the engine it opened, closing it
// when the command ends, whichever way it leaves. One scope per command run; not shared
// between threads.
#pragma once

#include <memory>
#include <utility>

#include "app/engine.h"

namespace zar::cli {

class EngineScope {
 public:
  explicit EngineScope(std::shared_ptr<app::Engine> e) : e_(std::move(e)) {}
  ~EngineScope() {
    if (e_) (void)e_->Close();
  }
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;
  app::Engine& operator*() const { return *e_; }
  app::Engine* operator->() const { return e_.get(); }

 private:
  // Never null for a scope made from a successful open.
  std::shared_ptr<app::Engine> e_;
};

}  // namespace zar::cli
