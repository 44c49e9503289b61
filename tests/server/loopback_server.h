// The workspace server of an open engine on a free loopback port, run in a task of its
// own until the object goes: the suites that talk to it over real sockets start it with
// Start and reach it at Addr. One object per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "app/engine.h"
#include "base/context.h"
#include "server/serve.h"

namespace zar::server::testing {

class LoopbackServer {
 public:
  ~LoopbackServer() {
    run_.cancel();
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
  }
  // Serves engine; false (with a test failure) when the server did not listen in time.
  // adjust, when given, changes the run's options last (limits, tasks).
  bool Start(std::shared_ptr<app::Engine> engine, const std::function<void(ServeOptions&)>& adjust = {}) {
    ServeOptions o;
    o.Engine = std::move(engine);
    o.HandleSignals = false;
    o.Stderr = &err_;
    o.ListenOverride = "127.0.0.1:0";
    std::promise<std::string> listening;
    auto url = listening.get_future();
    o.OnListening = [&listening](const std::string& u) { listening.set_value(u); };
    if (adjust) adjust(o);
    done_ = std::async(std::launch::async,
                       [this, o = std::move(o)]() mutable { return server::ListenAndServe(run_.ctx, std::move(o)); });
    if (url.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the server did not listen: " << err_.str();
      return false;
    }
    addr_ = url.get().substr(std::string("http://").size());
    return true;
  }
  // "127.0.0.1:PORT".
  const std::string& Addr() const { return addr_; }

 private:
  std::ostringstream err_;
  base::CancelableContext run_ = base::WithCancel(base::Context::Background());
  std::future<Status> done_;
  std::string addr_;
};

}  // namespace zar::server::testing
