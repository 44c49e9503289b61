#include "base/oserror.h"

#include <cerrno>
#include <cstring>

namespace zar::base {

std::string OsError::Message() const {
  std::string msg = op;
  if (!path.empty()) msg += " " + path;
  msg += ": ";
  // Lower-case like the rest of the system's messages ("no such file or directory").
  std::string reason = std::strerror(code);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] + 32);
  return msg + reason;
}

Error OsErr(std::string_view op, std::string_view path, int code) {
  OsError e{std::string(op), std::string(path), code};
  std::string msg = e.Message();
  std::vector<Error> causes;
  if (code == ENOENT || code == ENOTDIR) causes.emplace_back(ErrNotExist);
  if (code == EEXIST || code == ENOTEMPTY) causes.emplace_back(ErrExist);
  if (code == EACCES || code == EPERM) causes.emplace_back(ErrPermission);
  auto holder = std::make_shared<const OsError>(std::move(e));
  return Error(std::move(msg), std::move(causes), std::shared_ptr<const void>(holder, holder.get()), &typeid(OsError));
}

int OsCode(const Error& err) {
  const OsError* e = err.As<OsError>();
  return e ? e->code : 0;
}

}  // namespace zar::base
