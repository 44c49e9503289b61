#include "cli/output.h"

#include <cerrno>

#include "base/oserror.h"
#include "base/strings.h"

namespace zar::cli {

Result<bool> flagJSON(std::span<const std::string> args) {
  bool json = false;
  for (const std::string& a : args) {
    if (a != "--json") return Fail(Errorf("unknown flag %s", a));
    json = true;
  }
  return json;
}

Result<bool> valueFlag(std::span<const std::string> args, size_t& i, std::string_view flag, std::string& value) {
  const std::string& a = args[i];
  if (a == flag) {
    if (i + 1 >= args.size()) return Fail(Errorf("%s requires a value", flag));
    value = args[++i];
    return true;
  }
  if (a.size() > flag.size() && base::HasPrefix(a, flag) && a[flag.size()] == '=') {
    value = a.substr(flag.size() + 1);
    return true;
  }
  return false;
}

bool jsonAndWords(std::ostream& err, std::span<const std::string> args, bool& json, std::vector<std::string>& words) {
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else if (base::HasPrefix(a, "-")) {
      err << "zar: unknown flag " << a << "\n";
      return false;
    } else {
      words.push_back(a);
    }
  }
  return true;
}

int failWith(std::ostream& err, const Error& e, int code) {
  err << "zar: " << e.Message() << "\n";
  return code;
}

int writeEncoded(std::ostream& out, std::ostream& err, const Result<std::string>& encoded) {
  if (!encoded) {
    err << "zar: " << encoded.error().Message() << "\n";
    return 1;
  }
  errno = 0;
  out.write(encoded->data(), static_cast<std::streamsize>(encoded->size()));
  out.flush();
  if (!out) {
    int code = errno != 0 ? errno : EIO;
    err << "zar: " << base::OsErr("write", "stdout", code).Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace zar::cli
