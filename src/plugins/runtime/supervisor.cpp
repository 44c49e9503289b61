#include "plugins/runtime/supervisor.h"

#include <thread>

namespace zar::plugins::runtime {

runtimeSupervisor::~runtimeSupervisor() { StopAll(); }

int runtimeSupervisor::Running(std::string_view plugin_id, std::string_view content_digest) {
  return static_cast<int>(Workers(plugin_id, content_digest).size());
}

std::vector<std::shared_ptr<runtimeWorker>> runtimeSupervisor::Workers(std::string_view plugin_id,
                                                                       std::string_view content_digest) {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<runtimeWorker>> live;
  auto it = workers_.find(Key(plugin_id, content_digest));
  if (it == workers_.end()) return live;
  for (const auto& w : it->second) {
    if (w->Alive()) live.push_back(w);
  }
  return live;
}

Status runtimeSupervisor::Start(const base::Context& ctx, std::string_view executable, std::string_view plugin_id,
                                std::string_view content_digest, std::string_view module, int target) {
  std::lock_guard start(start_mu_);
  Key key(plugin_id, content_digest);
  std::vector<std::shared_ptr<runtimeWorker>> dead;
  int live = 0;
  {
    std::lock_guard lk(mu_);
    auto& list = workers_[key];
    std::vector<std::shared_ptr<runtimeWorker>> keep;
    for (auto& w : list) (w->Alive() ? keep : dead).push_back(std::move(w));
    list = std::move(keep);
    live = static_cast<int>(list.size());
  }
  stopWorkers(std::move(dead));
  // Spawned outside mu_: a handshake takes a while, and counting must not wait for it.
  for (; live < target; live++) {
    auto w = ZAR_TRY(spawnWorker(ctx, executable, plugin_id, content_digest, module, timeouts_));
    std::lock_guard lk(mu_);
    workers_[key].push_back(std::move(w));
  }
  return {};
}

void runtimeSupervisor::StopPlugin(std::string_view plugin_id) {
  std::lock_guard start(start_mu_);
  std::vector<std::shared_ptr<runtimeWorker>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->first.first != plugin_id) {
        ++it;
        continue;
      }
      for (auto& w : it->second) gone.push_back(std::move(w));
      it = workers_.erase(it);
    }
  }
  stopWorkers(std::move(gone));
}

void runtimeSupervisor::StopAll() {
  std::lock_guard start(start_mu_);
  std::vector<std::shared_ptr<runtimeWorker>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto& [key, list] : workers_) {
      for (auto& w : list) gone.push_back(std::move(w));
    }
    workers_.clear();
  }
  stopWorkers(std::move(gone));
}

void runtimeSupervisor::stopWorkers(std::vector<std::shared_ptr<runtimeWorker>> workers) {
  if (workers.size() == 1) {
    workers[0]->stop();
    return;
  }
  std::vector<std::jthread> stopping;
  stopping.reserve(workers.size());
  for (auto& w : workers) stopping.emplace_back([w] { w->stop(); });
}

}  // namespace zar::plugins::runtime
