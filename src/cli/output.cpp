#include "cli/output.h"

#include <cerrno>

#include "base/oserror.h"
#include "cli/flags.h"

namespace zar::cli {

Result<bool> flagJSON(std::span<const std::string> args) {
  bool json = false;
  ZAR_CHECK(Flags().Switch("--json", json).Read(args));
  return json;
}

bool jsonAndWords(std::ostream& err, std::span<const std::string> args, bool& json, std::vector<std::string>& words) {
  if (auto read = Flags().Switch("--json", json).Words(words).Read(args); !read) {
    failWith(err, read.error(), 2);
    return false;
  }
  return true;
}

std::vector<std::string> withoutJSONSwitch(std::span<const std::string> args, bool& json) {
  std::vector<std::string> words;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else {
      words.push_back(a);
    }
  }
  return words;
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
