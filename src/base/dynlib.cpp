#include "base/dynlib.h"

#include <dlfcn.h>

namespace zar::base {

Result<DynLib> DynLib::Open(const std::string& soname) {
  // Never closed: what it hands out may be kept by callers for as long as they run.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(Sprintf("%s unavailable: %s", soname, ::dlerror()));
  return DynLib(soname, handle);
}

Result<DynLib> DynLib::OpenLoaded(const std::string& soname) {
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!handle) return Fail(Sprintf("%s unavailable: %s", soname, ::dlerror()));
  return DynLib(soname, handle);
}

void* DynLib::symbol(const char* name) const { return ::dlsym(handle_, name); }

Error DynLib::missing(const char* name) const { return Errorf("%s unavailable: no function %s", soname_, name); }

}  // namespace zar::base
