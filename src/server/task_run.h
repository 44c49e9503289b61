// The serve tasks' view of a server run (app::ServeRun), shared by the workspace serve
// run and the live site server: the run's context, a whole-line writer to its standard
// error, the error report with its log event, and the threads the run joins before it
// returns. Made and joined on the run's own thread; say and reportError are safe from
// any of the threads it spawns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/serve_task.h"
#include "base/context.h"
#include "base/error.h"

namespace zar::app {
class Engine;
}

namespace zar::server {

class TaskRun final : public app::ServeRun {
 public:
  // say writes one piece of text whole; ctx and eng outlive the run.
  TaskRun(const base::Context& ctx, app::Engine& eng, std::function<void(const std::string&)> say)
      : ctx_(ctx), eng_(eng), say_(std::move(say)) {}
  ~TaskRun() override { join(); }
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

  const base::Context& ctx() const override { return ctx_; }
  void say(std::string_view text) override { say_(std::string(text)); }
  void reportError(std::string_view what, std::string_view event, const Error& err) override;
  void spawn(std::function<void()> work) override { threads_.emplace_back(std::move(work)); }

  // Starts the tasks of stage, in list order.
  void start(const std::vector<std::shared_ptr<app::ServeTask>>& tasks, app::ServeStage stage);
  // Stops every task in list order within deadline; the run's context has ended.
  static void stop(const std::vector<std::shared_ptr<app::ServeTask>>& tasks, const base::Context& deadline);
  // Waits for every spawned thread; the caller has ended the context they hold.
  void join() { threads_.clear(); }

 private:
  const base::Context& ctx_;
  app::Engine& eng_;
  std::function<void(const std::string&)> say_;
  std::vector<std::jthread> threads_;  // touched from the run's thread only
};

}  // namespace zar::server
