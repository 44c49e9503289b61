// The plugin-worker child: greets its parent, loads one guest module (checked and
// compiled once), then runs one invocation after another on request, relaying the
// guest's host calls to the parent, until a drain frame or the end of its input.
// Strictly sequential: one thread reads, runs and writes.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugincontract/worker/frame.h"

namespace zar::plugincontract::worker {

// Serves the parent on in and out, with diagnostics on err; 0 after an orderly stop,
// 1 after any failure.
int RunPluginWorker(FrameReader& in, FrameWriter& out, std::ostream& err);

// The release version the hello carries: the text after the program name on the first
// line of the version record.
std::string ReleaseVersion();

// Relays one invocation's host requests to the parent and waits for each answer.
struct WorkerHostRelay {
  FrameReader* stdin_ = nullptr;
  FrameWriter* stdout_ = nullptr;
  std::string kind = "B";
  std::function<std::string(std::string_view word)> nextID;
  base::Context ctx = base::Context::Background();

  // The parent's answer (a host result or host problem envelope) to request.
  Result<json::Value> Call(const json::Value& request);
};

}  // namespace zar::plugincontract::worker
