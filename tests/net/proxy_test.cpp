#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zar::net {
namespace {

TEST(Proxy, ChoiceFromEnvironment) {
  struct Case {
    const char* target;
    std::map<std::string, std::string, std::less<>> env;
    const char* want;
  } cases[] = {
      {"http://example.com/a", {}, ""},
      {"http://example.com/a", {{"HTTP_PROXY", "proxy:3128"}}, "http://proxy:3128"},
      {"http://example.com/a", {{"http_proxy", "http://low:1"}}, "http://low:1"},
      {"http://example.com/a", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http://up:1"},
      // Each scheme has its own variable.
      {"https://example.com/a", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"https://example.com/a", {{"HTTPS_PROXY", "http://s:2"}}, "http://s:2"},
      // Loopback is always direct.
      {"http://127.0.0.1:8080/x", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http://127.9.9.9/x", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http://[::1]:80/x", {{"HTTP_PROXY", "http://p:1"}}, ""},
      {"http://LOCALHOST/x", {{"HTTP_PROXY", "http://p:1"}}, ""},
      // NO_PROXY: exact host, domain suffix with and without the dot, port, wildcard.
      {"http://tiles.example.com/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "other.org, example.com"}}, ""},
      {"http://tiles.example.com/", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", ".example.com"}}, ""},
      {"http://badexample.com/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://p:1"},
      {"http://example.com:8080/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}}, ""},
      {"http://example.com/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}}, "http://p:1"},
      {"http://10.1.2.3/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}}, ""},
      {"http://anything/", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, ""},
  };
  for (const auto& c : cases) {
    auto env = [&](std::string_view k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    auto got = ProxyFor(c.target, env);
    ASSERT_TRUE(got) << c.target << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.target;
  }
  EXPECT_FALSE(ProxyFor("http://example.com/", [](std::string_view k) {
    return k == "HTTP_PROXY" ? std::string("http://[bad") : std::string();
  }));
}

}  // namespace
}  // namespace zar::net
