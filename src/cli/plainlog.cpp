#include "cli/plainlog.h"

#include <string>

#include "base/logstamp.h"

namespace zar::cli {

void logLine(std::ostream& w, std::string_view text) {
  std::string line = base::LocalLogStamp();
  line.append(text);
  line.push_back('\n');
  w << line;
  w.flush();
}

}  // namespace zar::cli
