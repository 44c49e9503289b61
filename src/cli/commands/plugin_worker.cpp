#include "cli/commands/plugin_worker.h"

#include <signal.h>

#include <ostream>

#include "cli/dispatch.h"
#include "platform/process.h"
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
  // The parent notices a runaway guest only by its deadline and ends it from outside;
  // a parent that is gone (killed, or crashed) never will, and a guest that loops never
  // reads the closed input that would tell: the worker ends with its parent instead.
  platform::ParentWatch parent;
  (void)parent.Start(3);
  plugincontract::worker::FrameReader in(inv.in_fd);
  plugincontract::worker::FrameWriter out(inv.out);
  return plugincontract::worker::RunPluginWorker(in, out, inv.err);
}

}  // namespace zar::cli
