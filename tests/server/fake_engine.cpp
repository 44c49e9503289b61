#include "fake_engine.h"

#include "app/reads.h"
#include "base/pathutil.h"

namespace zar::server::testing {

FakeEngine::FakeEngine() : cfg_(std::make_shared<config::Config>(config::Defaults())) {
  // A failed folder is already a test failure; the fallback keeps writes away from the working directory.
  root_ = temp_.Path().empty() ? std::string("/nonexistent") : temp_.Path();
  EXPECT_TRUE(base::MkdirAll(base::Join(root_, ".zevarizov")));
}

FakeEngine::~FakeEngine() = default;

std::shared_ptr<const config::Config> FakeEngine::ConfigSnapshot() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void FakeEngine::SetConfig(const config::Config& c) {
  std::lock_guard lock(mu_);
  cfg_ = std::make_shared<config::Config>(c);
}

void FakeEngine::LogEvent(std::string_view level, std::string_view event,
                          std::initializer_list<std::string_view> kv) {
  std::string line = std::string(level) + " " + std::string(event);
  const std::string_view* it = kv.begin();
  for (; it != kv.end() && it + 1 != kv.end(); it += 2) line += " " + std::string(it[0]) + "=" + std::string(it[1]);
  std::lock_guard lock(mu_);
  events_.push_back(std::move(line));
}

std::vector<std::string> FakeEngine::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

json::Raw FakeEngine::Health(bool auth, bool read_only) const {
  return json::Raw(std::string("{\"ok\":true,\"name\":\"p\",\"auth\":") + (auth ? "true" : "false") +
                   ",\"readOnly\":" + (read_only ? "true" : "false") + "}");
}

Result<app::Info> FakeEngine::Info() const {
  if (info_error) return Fail(*info_error);
  if (info) return *info;
  app::Info out;
  out.Root = root_;
  out.Name = "p";
  return out;
}

Result<std::shared_ptr<const std::vector<std::string>>> FakeEngine::SyncRemoteBases() const {
  if (remotes_fail) return Fail("sync store unavailable");
  return std::make_shared<const std::vector<std::string>>(remotes);
}

net::Request Req(std::string_view method, std::string_view target, std::string body) {
  auto r = net::NewRequest(method, target, std::move(body));
  EXPECT_TRUE(r) << target;
  r->Host = "127.0.0.1:7310";
  r->RemoteAddr = "127.0.0.1:50000";
  return std::move(*r);
}

}  // namespace zar::server::testing
