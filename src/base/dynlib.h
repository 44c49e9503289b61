// Shared libraries opened on first use by their file name (soname), for the ones most
// runs never call: starting the executable then neither maps them nor binds their
// symbols. A library stays open for the life of the process.
#pragma once

#include <string>

#include "base/error.h"

namespace zar::base {

class DynLib {
 public:
  // Opens soname ("libexpat.so.1"); fails as "<soname> unavailable: <reason>".
  static Result<DynLib> Open(const std::string& soname);
  // The library soname when something else has already mapped it into the process,
  // never loading it; "<soname> unavailable: ..." when it is not there.
  static Result<DynLib> OpenLoaded(const std::string& soname);

  // Points out at the function named name, taken to have out's type (declare out with
  // decltype of the library header's own prototype, so the two cannot differ).
  template <class F>
  Status Bind(F*& out, const char* name) const {
    void* p = symbol(name);
    if (!p) return Fail(missing(name));
    out = reinterpret_cast<F*>(p);
    return {};
  }

 private:
  DynLib(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  void* symbol(const char* name) const;
  Error missing(const char* name) const;

  std::string soname_;
  void* handle_ = nullptr;
};

}  // namespace zar::base
