#include "cli/plainlog.h"

#include <ctime>
#include <string>

namespace zar::cli {

void logLine(std::ostream& w, std::string_view text) {
  const time_t now = ::time(nullptr);
  struct tm local {};
  char stamp[32] = "";
  if (::localtime_r(&now, &local) != nullptr) ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  line.push_back('\n');
  w << line;
  w.flush();
}

}  // namespace zar::cli
