// Starting and stopping a plugin's workers, with the runtime states published on the
// way, over real `zar plugin-worker` children and a recording state callback.
#include "plugins/runtime/start.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fsutil.h"
#include "plugins/runtime/supervisor.h"
#include "../support/context.h"

namespace zar::plugins::runtime {
namespace start_test {
namespace {

using zar::testing::Bg;

constexpr std::string_view kPlugin = "acme.echo";
constexpr std::string_view kDigestA = "sha256:aaaa";
constexpr std::string_view kDigestB = "sha256:bbbb";

std::string echoModule() {
  auto bytes = base::ReadFileLimited(std::string(ZAR_PLUGIN_GUEST_DIR) + "/echo.wasm", 1 << 24);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

// Hooks that record every published state and serve one module answer.
struct Recorder {
  std::vector<std::pair<std::string, std::string>> states;  // plugin id, state
  std::vector<std::string> disabled;
  Result<std::optional<std::string>> module = std::optional<std::string>(echoModule());

  RuntimeHooks Hooks() {
    RuntimeHooks h;
    h.SetRuntimeState = [this](std::string_view plugin, std::string_view state) -> Status {
      states.emplace_back(plugin, state);
      return {};
    };
    h.ReleaseModule = [this](std::string_view, std::string_view) { return module; };
    h.OnDisable = [this](std::string_view plugin) { disabled.emplace_back(plugin); };
    return h;
  }
  std::vector<std::string> StatesOf(std::string_view plugin) const {
    std::vector<std::string> out;
    for (const auto& [p, s] : states) {
      if (p == plugin) out.push_back(s);
    }
    return out;
  }
};

using States = std::vector<std::string>;

TEST(RuntimeStart, StartsUpToTheTargetOnceAndAgainAfterAWorkerIsGone) {
  runtimeSupervisor sup;
  Recorder rec;
  auto st = startRuntimeWorkers(Bg(), sup, ZAR_BIN, kPlugin, kDigestA, 2, rec.Hooks());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(rec.StatesOf(kPlugin), (States{"starting", "ready"}));
  EXPECT_EQ(sup.Running(kPlugin, kDigestA), 2);

  // Already running: nothing is published and nothing started.
  ASSERT_TRUE(startRuntimeWorkers(Bg(), sup, ZAR_BIN, kPlugin, kDigestA, 2, rec.Hooks()));
  ASSERT_TRUE(startRuntimeWorkers(Bg(), sup, ZAR_BIN, kPlugin, kDigestA, 1, rec.Hooks()));
  EXPECT_EQ(rec.states.size(), 2u);

  // A worker that ended no longer counts, and a new start replaces it.
  sup.Workers(kPlugin, kDigestA).front()->stop();
  EXPECT_EQ(sup.Running(kPlugin, kDigestA), 1);
  ASSERT_TRUE(startRuntimeWorkers(Bg(), sup, ZAR_BIN, kPlugin, kDigestA, 2, rec.Hooks()));
  EXPECT_EQ(sup.Running(kPlugin, kDigestA), 2);
  EXPECT_EQ(rec.StatesOf(kPlugin), (States{"starting", "ready", "starting", "ready"}));
  auto r = sup.Workers(kPlugin, kDigestA).back()->invoke(Bg(), kPlugin, kDigestA, "none", "{}", {}, {}, {});
  EXPECT_TRUE(r) << r.error().Message();
}

TEST(RuntimeStart, ReadyWithoutWorkersWhenTheReleaseHasNoRunnableGuest) {
  for (std::optional<std::string> module : {std::optional<std::string>(), std::optional<std::string>("not wasm")}) {
    runtimeSupervisor sup;
    Recorder rec;
    rec.module = module;
    auto st = startRuntimeWorkers(Bg(), sup, ZAR_BIN, kPlugin, kDigestA, 1, rec.Hooks());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(rec.StatesOf(kPlugin), (States{"starting", "ready"}));
    EXPECT_EQ(sup.Running(kPlugin, kDigestA), 0);
  }
}

TEST(RuntimeStart, FailureAfterStartingPublishesTheEmptyState) {
  struct Case {
    std::string name;
    std::string executable;
    Result<std::optional<std::string>> module;
  } cases[] = {
      {"archive unreadable", ZAR_BIN, Fail("stored archive missing")},
      {"child does not start", "/nonexistent/zar", std::optional<std::string>(echoModule())},
  };
  for (auto& c : cases) {
    runtimeSupervisor sup;
    Recorder rec;
    rec.module = c.module;
    auto st = startRuntimeWorkers(Bg(), sup, c.executable, kPlugin, kDigestA, 1, rec.Hooks());
    EXPECT_FALSE(st) << c.name;
    EXPECT_EQ(rec.StatesOf(kPlugin), (States{"starting", ""})) << c.name;
    EXPECT_EQ(sup.Running(kPlugin, kDigestA), 0) << c.name;
  }

  // A state that cannot be published is a failure too, and so is "ready" itself.
  runtimeSupervisor sup;
  Recorder rec;
  auto hooks = rec.Hooks();
  hooks.SetRuntimeState = [&](std::string_view plugin, std::string_view state) -> Status {
    rec.states.emplace_back(plugin, state);
    if (state == "ready") return Fail("registry is read-only");
    return {};
  };
  EXPECT_FALSE(startRuntimeWorkers(Bg(), sup, ZAR_BIN, kPlugin, kDigestA, 1, hooks));
  EXPECT_EQ(rec.StatesOf(kPlugin), (States{"starting", "ready", ""}));
}

TEST(RuntimeStart, StopRuntimeEndsEveryWorkerOfThePluginOnly) {
  runtimeSupervisor sup;
  Recorder rec;
  ASSERT_TRUE(startRuntimeWorkers(Bg(), sup, ZAR_BIN, kPlugin, kDigestA, 2, rec.Hooks()));
  ASSERT_TRUE(startRuntimeWorkers(Bg(), sup, ZAR_BIN, kPlugin, kDigestB, 1, rec.Hooks()));
  ASSERT_TRUE(startRuntimeWorkers(Bg(), sup, ZAR_BIN, "acme.other", kDigestA, 1, rec.Hooks()));
  auto old = sup.Workers(kPlugin, kDigestA);

  stopRuntime(sup, kPlugin, rec.Hooks());
  EXPECT_EQ(sup.Running(kPlugin, kDigestA), 0);
  EXPECT_EQ(sup.Running(kPlugin, kDigestB), 0);
  EXPECT_EQ(sup.Running("acme.other", kDigestA), 1);
  for (const auto& w : old) EXPECT_FALSE(w->Alive());
  EXPECT_EQ(rec.disabled, std::vector<std::string>{std::string(kPlugin)});
  EXPECT_EQ(rec.StatesOf(kPlugin).back(), "");

  sup.StopAll();
  EXPECT_EQ(sup.Running("acme.other", kDigestA), 0);
}

}  // namespace
}  // namespace start_test
}  // namespace zar::plugins::runtime
