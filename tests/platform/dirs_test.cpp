// The per-user configuration and cache folders from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/dirs.h"

namespace zar::platform {
namespace {

// Sets or clears the three variables for one case and puts them back afterwards.
class Env {
 public:
  Env(const char* home, const char* config, const char* cache) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(v ? v : "", v != nullptr);
    }
    set("HOME", home);
    set("XDG_CONFIG_HOME", config);
    set("XDG_CACHE_HOME", cache);
  }
  ~Env() {
    for (size_t i = 0; i < 3; ++i) set(kNames[i], saved_[i].second ? saved_[i].first.c_str() : nullptr);
  }

 private:
  static void set(const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  static constexpr const char* kNames[3] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
  std::vector<std::pair<std::string, bool>> saved_;
};

std::string Text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }

TEST(DirsTest, FromTheEnvironment) {
  struct Case {
    const char *home, *config, *cache;
    std::string want_config, want_cache;
  } cases[] = {
      {"/home/ed", nullptr, nullptr, "/home/ed/.config", "/home/ed/.cache"},
      {"/home/ed", "/xdg/conf", "/xdg/cache", "/xdg/conf", "/xdg/cache"},
      {"/home/ed", "", "", "/home/ed/.config", "/home/ed/.cache"},
      {nullptr, "/xdg/conf", nullptr, "/xdg/conf", "error: neither $XDG_CACHE_HOME nor $HOME are defined"},
      {"", nullptr, "/c", "error: neither $XDG_CONFIG_HOME nor $HOME are defined", "/c"},
      {"/home/ed", "rel/conf", "rel", "error: path in $XDG_CONFIG_HOME is relative",
       "error: path in $XDG_CACHE_HOME is relative"},
  };
  for (const auto& c : cases) {
    Env env(c.home, c.config, c.cache);
    EXPECT_EQ(Text(UserConfigDir()), c.want_config);
    EXPECT_EQ(Text(UserCacheDir()), c.want_cache);
  }
}

}  // namespace
}  // namespace zar::platform
