// Package-private `zar plugin-worker`: the child mode that runs one plugin guest for
// the plugin runtime, speaking worker frames on standard input and output. Stateless.
#pragma once

namespace zar::cli {

struct Invocation;

// The dispatch entry: refuses a console on standard input.
int cmdPluginWorker(const Invocation& inv);

}  // namespace zar::cli
