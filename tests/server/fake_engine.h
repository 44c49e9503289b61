// Test helpers of the server suite: an EngineView over a temporary project folder
// with a settable configuration and a recorded log, and request shortcuts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../support/tempdir.h"
#include "base/fsutil.h"
#include "config/config.h"
#include "net/http.h"
#include "net/recorder.h"
#include "server/engine_view.h"

namespace zar::server::testing {

class FakeEngine : public EngineView {
 public:
  FakeEngine();
  ~FakeEngine() override;

  std::string Root() const override { return root_; }
  std::shared_ptr<const config::Config> ConfigSnapshot() const override;
  void LogEvent(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv) override;
  json::Raw Health(bool auth, bool read_only) const override;
  Result<app::Info> Info() const override;
  std::vector<std::string> MapPackURLs() const override { return packs; }
  Result<std::shared_ptr<const std::vector<std::string>>> SyncRemoteBases() const override;

  // Replaces the configuration the next snapshot returns.
  void SetConfig(const config::Config& c);
  // Log lines so far, each "level event k=v k=v".
  std::vector<std::string> Events() const;

  std::vector<std::string> packs;
  std::vector<std::string> remotes;
  bool remotes_fail = false;
  // What Info answers: the record, or this error when set.
  std::shared_ptr<app::Info> info;
  std::optional<Error> info_error;

 private:
  zar::testing::TempDir temp_{"zar-server-test-"};
  std::string root_;
  mutable std::mutex mu_;
  std::shared_ptr<const config::Config> cfg_;
  std::vector<std::string> events_;
};

// A request with the given method and target, the Host a loopback server sees.
net::Request Req(std::string_view method, std::string_view target, std::string body = {});

}  // namespace zar::server::testing
