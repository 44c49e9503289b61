// Failures of operating-system calls, printed as "op path: reason" and comparable
// with the portable sentinels below, so callers test ErrNotExist rather than errno.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::base {

inline const Sentinel ErrNotExist{"file does not exist"};
inline const Sentinel ErrExist{"file already exists"};
inline const Sentinel ErrPermission{"permission denied"};

// The payload of every failed system call on a path.
struct OsError {
  std::string op;    // "open", "rename", ...
  std::string path;  // may be empty
  int code = 0;      // errno
  std::string Message() const;
};

// An Error for a failed call: "open /a/b: no such file or directory", with
// ErrNotExist / ErrExist / ErrPermission reachable through Is() as the errno says.
Error OsErr(std::string_view op, std::string_view path, int code);
// The errno of an OS error anywhere in err's chain, or 0.
int OsCode(const Error& err);

}  // namespace zar::base
