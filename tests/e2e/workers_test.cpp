// The server's media jobs in `zar worker` children, as /healthz reports them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "served.h"

namespace zar::e2e {
namespace {

// The health record once it shows want, or the last one read within 10 s.
std::string healthShowing(int port, const std::string& want) {
  std::string body;
  for (int i = 0; i < 500; ++i) {
    body = Http(port, "GET", "/healthz").body;
    if (body.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return body;
}

class Workers : public ServedProject {};

TEST_F(Workers, ServerStartsItsPoolUnlessWorkersIsNegative) {
  Serve();
  std::string pooled = healthShowing(port_, "\"workers\":1,");
  EXPECT_NE(pooled.find("\"workers\":1,\"workersInProcess\":false}"), std::string::npos) << pooled;
  ASSERT_EQ(RunIn(dir_, {"serve", "stop"}).code, 0);

  SetConfigValue("jobs", "workers", "-1");
  Serve();
  std::string local = Http(port_, "GET", "/healthz").body;
  EXPECT_NE(local.find("\"workers\":0,\"workersInProcess\":true}"), std::string::npos) << local;
}

}  // namespace
}  // namespace zar::e2e
