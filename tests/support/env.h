// An environment variable set (or removed) for the enclosing scope; at its end the
// variable holds what it held before, or is absent again if it was absent.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace zar::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    save();
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  // A null value removes the variable for the scope.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    save();
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(std::string name, std::nullopt_t) : ScopedEnv(std::move(name), static_cast<const char*>(nullptr)) {}
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void save() {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zar::testing
