// The `hub` command's words, parsers and status address, in this process; serving
// and the detached start run the built program in the end-to-end suite.
#include "cli/commands/hub.h"

#include <gtest/gtest.h>

#include <sstream>
#include <optional>
#include <string>
#include <vector>

namespace zar::cli {
namespace {

TEST(HubCommand, RefusedWordsPrintTheirLineAndCode) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
    int code;
  };
  const std::string serveUsage = "zar: usage: zar hub serve --data DIR [--listen ADDR] [-d|--detach]\n";
  const std::vector<Case> cases = {
      {{}, "zar: usage: zar hub serve|status|stop|backup|restore|export|gc|snapshot|audit|quota --data DIR\n", 2},
      {{"Serve"}, "zar: unknown hub command \"Serve\"\n", 2},
      {{"serve"}, serveUsage, 2},
      {{"serve", "--data", "   "}, serveUsage, 2},
      {{"serve", "--data="}, serveUsage, 2},
      {{"serve", "--data", "d", "--help"}, serveUsage, 2},
      {{"serve", "--data"}, "zar: --data requires a path\n", 2},
      {{"serve", "--data", "d", "--listen"}, "zar: --listen requires an address\n", 2},
      {{"serve", "--data", "d", "--port", "7"}, "zar: unknown flag --port\n", 2},
      {{"status"}, "zar: usage: zar hub status --data DIR\n", 2},
      {{"status", "--data", "d", "extra"}, "zar: usage: zar hub status --data DIR\n", 2},
      {{"status", "--data", "d", "--verbose"}, "zar: usage: zar hub status --data DIR\n", 2},
      {{"stop", "--json"}, "zar: usage: zar hub stop --data DIR\n", 2},
      {{"backup", "--data", "d"}, "zar: usage: zar hub backup --data DIR -o ARCHIVE\n", 2},
      {{"quota"}, "zar: usage: zar hub quota --data DIR\n", 2},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    int code = cmdHub(err, c.words);
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    EXPECT_EQ(code, c.code) << joined;
    EXPECT_EQ(err.str(), c.err) << joined;
  }
}

TEST(HubCommand, IntegersReadAsTheScannerReadsThem) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"10", 10},   {" +7", 7},     {"-1", -1},         {"010", 8},         {"0x10", 16},
      {"0X1f", 31}, {"0b101", 5},   {"0o17", 15},       {"0", 0},           {"1_000", 1000},
      {"0x_1f", 31}, {"10GB", 10},  {"9223372036854775807", INT64_MAX},     {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"x", std::nullopt}, {"", std::nullopt}, {"0x", std::nullopt},
      {"_1", std::nullopt}, {"1__0", std::nullopt}, {"1_", std::nullopt}, {"+", std::nullopt},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(scanHubInteger(word), want) << word;
}

TEST(HubCommand, ServeFlagsInEitherFormLaterWins) {
  auto o = parseHubServe(std::vector<std::string>{"--data", "a", "--listen=127.0.0.1:1", "-D", "--data=b"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->dataDir, "b");
  EXPECT_EQ(o->listen, "127.0.0.1:1");
  EXPECT_TRUE(o->detach);
  // A value given apart is taken whatever it looks like, and handed on untrimmed.
  auto dashed = parseHubServe(std::vector<std::string>{"--data", " -d ", "--listen", "-x"});
  ASSERT_TRUE(dashed) << dashed.error().Message();
  EXPECT_EQ(dashed->dataDir, " -d ");
  EXPECT_EQ(dashed->listen, "-x");
  EXPECT_FALSE(dashed->detach);

  auto data = parseHubDataFlag(std::vector<std::string>{"--json", "--data=x", "--data", "y"}, "usage");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->dataDir, "y");
  EXPECT_TRUE(data->json);
}

TEST(HubCommand, StatusURLReachesWildcardsThroughLoopback) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":7420", "http://127.0.0.1:7420/hub/v1/status"},
      {"0.0.0.0:7420", "http://127.0.0.1:7420/hub/v1/status"},
      {"[::]:7420", "http://127.0.0.1:7420/hub/v1/status"},
      {"[::1]:9000", "http://[::1]:9000/hub/v1/status"},
      {"localhost:80", "http://localhost:80/hub/v1/status"},
      {"127.0.0.1", "http://127.0.0.1/hub/v1/status"},
  };
  for (const auto& [listen, want] : cases) EXPECT_EQ(hubStatusURL(listen), want) << listen;
}

}  // namespace
}  // namespace zar::cli
