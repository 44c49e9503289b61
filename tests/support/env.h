// An environment variable set for the enclosing scope and removed at its end.
#pragma once

#include <cstdlib>
#include <string>

namespace zar::testing {

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~EnvVar() { unsetenv(name_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
};

}  // namespace zar::testing
