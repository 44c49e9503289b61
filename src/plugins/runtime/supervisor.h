// The plugin-worker children of one host, filed by plugin id and content digest.
// Deliberately minimal: it starts workers up to a count, counts the live ones and stops
// them; pooling invocations over them and scheduling belong to the invocation layer.
// Safe to share between threads. Lock order: start_mu_, then mu_.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/runtime/worker.h"

namespace zar::plugins::runtime {

class runtimeSupervisor {
 public:
  explicit runtimeSupervisor(WorkerTimeouts timeouts = {}) : timeouts_(timeouts) {}
  runtimeSupervisor(const runtimeSupervisor&) = delete;
  runtimeSupervisor& operator=(const runtimeSupervisor&) = delete;
  // Stops every worker.
  ~runtimeSupervisor();

  // The live workers of that plugin release.
  int Running(std::string_view plugin_id, std::string_view content_digest);
  // The live workers themselves, for the caller to invoke on.
  std::vector<std::shared_ptr<runtimeWorker>> Workers(std::string_view plugin_id, std::string_view content_digest);
  // Spawns workers of executable with module until target of that release are live,
  // after dropping the dead ones. The first spawn failure is returned; the workers
  // started before it stay.
  Status Start(const base::Context& ctx, std::string_view executable, std::string_view plugin_id,
               std::string_view content_digest, std::string_view module, int target);
  // Stops and forgets every worker of the plugin, whatever its content digest.
  void StopPlugin(std::string_view plugin_id);
  // Stops and forgets every worker (the host is closing).
  void StopAll();

 private:
  using Key = std::pair<std::string, std::string>;  // plugin id, content digest
  // Stops workers side by side, so that a hung plugin costs one grace, not one per child.
  static void stopWorkers(std::vector<std::shared_ptr<runtimeWorker>> workers);

  const WorkerTimeouts timeouts_;
  // Held for a whole Start and by the stops, so that no worker is filed after its
  // plugin was stopped.
  std::mutex start_mu_;
  std::mutex mu_;  // guards workers_
  std::map<Key, std::vector<std::shared_ptr<runtimeWorker>>> workers_;
};

}  // namespace zar::plugins::runtime
