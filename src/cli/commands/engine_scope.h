// Package-private: the hold an engine command keeps on the engine it opened, closing it
// when the command ends, whichever way it leaves. One scope per command run; not shared
// between threads.
#pragma once

#include <iosfwd>
#include <memory>
#include <utility>

#include "app/engine.h"

namespace zar::cli {

// Closes the engine; a vector build the command left running ends with it, and when its
// marker stays for the next server start to resume, err (when given) says so.
void closeCommandEngine(app::Engine& engine, std::ostream* err);

class EngineScope {
 public:
  // err hears what the close leaves for later (a vector build to resume).
  EngineScope(std::shared_ptr<app::Engine> e, std::ostream& err) : e_(std::move(e)), err_(&err) {}
  explicit EngineScope(std::shared_ptr<app::Engine> e) : e_(std::move(e)) {}
  ~EngineScope() {
    if (e_) closeCommandEngine(*e_, err_);
  }
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;
  app::Engine& operator*() const { return *e_; }
  app::Engine* operator->() const { return e_.get(); }

 private:
  // Never null for a scope made from a successful open.
  std::shared_ptr<app::Engine> e_;
  std::ostream* err_ = nullptr;
};

}  // namespace zar::cli
