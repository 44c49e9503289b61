#include "cli/commands/plugin_worker.h"

#include <signal.h>

#include <ostream>

#include "cli/dispatch.h"
#include "platform/terminal.h"
#include "plugincontract/worker/child.h"
#include "plugincontract/worker/frame.h"

namespace zar::cli {

int cmdPluginWorker(const Invocation& inv) {
  if (platform::IsTerminal(inv.in_fd)) {
    inv.err << "zar: plugin-worker is started by the plugin runtime, not by hand: it speaks a frame protocol on stdin\n";
    return 2;
  }
  // A parent that went away must show up as a failed write, which the child answers
  // by ending, not as a signal that kills it before it can.
  ::signal(SIGPIPE, SIG_IGN);
  plugincontract::worker::FrameReader in(inv.in_fd);
  plugincontract::worker::FrameWriter out(inv.out);
  return plugincontract::worker::RunPluginWorker(in, out, inv.err);
}

}  // namespace zar::cli
