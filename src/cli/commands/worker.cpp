#include "cli/commands/worker.h"

#include <ostream>

#include "cli/dispatch.h"
#include "jobs/protocol.h"
#include "jobs/runner.h"
#include "platform/terminal.h"

namespace zar::cli {

int cmdWorker(const Invocation& inv) {
  if (platform::IsTerminal(inv.in_fd)) {
    inv.err << "zar: worker is started by zar serve, not by hand: it speaks a pipe protocol on stdin\n";
    return 2;
  }
  // Standard output carries the protocol and nothing else; no project is opened.
  jobs::Local local;
  if (auto st = jobs::Serve(base::Context::Background(), inv.in_fd, inv.out, local); !st) {
    inv.err << "zar: worker: " << st.error().Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace zar::cli
