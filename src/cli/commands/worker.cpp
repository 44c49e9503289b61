#include "cli/commands/worker.h"

#include <ostream>

#include "cli/dispatch.h"
#include "platform/terminal.h"

namespace zar::cli {

int cmdWorker(const Invocation& inv) {
  if (platform::IsTerminal(inv.in_fd)) {
    inv.err << "zar: worker is started by zar serve, not by hand: it speaks a pipe protocol on stdin\n";
    return 2;
  }
  // No job worker protocol is carried in this build: a piped worker reports that it is missing.
  return notBuilt(inv);
}

}  // namespace zar::cli
