#include "base/logstamp.h"

#include <time.h>

namespace zar::base {

std::string LocalLogStamp() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  char stamp[32] = "";
  if (::localtime_r(&now, &local) != nullptr) ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return stamp;
}

}  // namespace zar::base
