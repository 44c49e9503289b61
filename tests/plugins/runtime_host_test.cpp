// The host's runtime operations end to end: a loaded host over a project whose stored
// releases run in the built `zar plugin-worker`, with the registry as the operator left it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>

#include "base/fsutil.h"
#include "plugins/host/host.h"
#include "plugins/runtime/supervisor.h"
#include "runtime_fixture.h"
#include "../support/context.h"

namespace zar::plugins {
namespace runtime_host_test {
namespace {

using zar::testing::Bg;
using runtimetest::ExpectIssue;
using runtimetest::Guest;
using runtimetest::Release;
using runtimetest::RuntimeProject;

constexpr std::string_view kPlugin = "acme.echo";

// Runs the test's body with the built zar as every worker.
struct WorkerExe {
  WorkerExe() { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
  ~WorkerExe() { ::unsetenv("ZAR_WORKER_EXE"); }
};

std::shared_ptr<Host> load(const RuntimeProject& p) {
  auto host = Host::Load(p.dir.Path());
  EXPECT_TRUE(host) << host.error().Message();
  return host ? *host : nullptr;
}

int workers(Host& host, std::string_view digest) {
  return host.Runtime() ? host.Runtime()->workerCountFor(kPlugin, digest) : 0;
}

TEST(HostRuntimeInvoke, TwoInvocationsShareOneChildAndTheRegistryShowsReady) {
  WorkerExe exe;
  RuntimeProject project;
  Release r = project.Add(std::string(kPlugin), Guest("echo"));
  auto host = load(project);
  ASSERT_TRUE(host);

  auto first = host->invokePrepare(Bg(), kPlugin, r.Digest, "echo", R"({"schema":"zar.plugin.call/v1","callId":" X ","n":1})");
  ASSERT_TRUE(first) << first.error().Message();
  // A call envelope with its own id travels byte for byte.
  EXPECT_EQ(*first, R"({"schema":"zar.plugin.call/v1","callId":" X ","n":1})");
  auto key = runtime::poolKey(kPlugin, r.Digest);
  auto pid = host->Runtime()->workersForInvoke(key, false).at(0)->Pid();
  auto second = host->invokePrepare(Bg(), kPlugin, r.Digest, "echo", "{}");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(host->Runtime()->workersForInvoke(key, false).at(0)->Pid(), pid);
  EXPECT_EQ(workers(*host, r.Digest), 1);
  EXPECT_EQ(project.RuntimeState(kPlugin), "ready");

  host->stopRuntime(kPlugin);
  EXPECT_EQ(workers(*host, r.Digest), 0);
  EXPECT_EQ(project.RuntimeState(kPlugin), "");
}

TEST(HostRuntimeInvoke, AReleaseWithoutAModuleIsReadyAndAnswersAnEmptyObject) {
  WorkerExe exe;
  RuntimeProject project;
  Release r = project.Add(std::string(kPlugin), "");
  auto host = load(project);
  ASSERT_TRUE(host);
  auto out = host->invokePrepare(Bg(), kPlugin, r.Digest, "echo", "{}");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "{}");
  EXPECT_EQ(project.RuntimeState(kPlugin), "ready");
  EXPECT_EQ(workers(*host, r.Digest), 0);
}

TEST(HostRuntimeInvoke, ARefusedPluginStartsNoWorkerAndChangesNothing) {
  WorkerExe exe;
  const std::string requests = "\n[[requests]]\ncapability = \"project.files.find\"\n";
  struct Case {
    std::string name;
    std::function<void(RegistryPlugin&, const std::string& digest)> edit;
    std::string code, detail;
    bool requests = false;  // the manifest asks for project.files.find
  } cases[] = {
      {"quarantined and disabled",
       [](RegistryPlugin& p, const std::string& d) {
         p.Quarantine = RegistryQuarantine{d, "bad", "2026-12-17T09:00:00Z", "op"};
         p.Enabled = false;
       },
       "plugin.quarantined", "invoke while quarantined"},
      {"disabled", [](RegistryPlugin& p, const std::string&) { p.Enabled = false; }, "plugin.not_enabled",
       "plugin is not enabled"},
      {"approved only", [](RegistryPlugin& p, const std::string&) { p.DurableState = "approved"; },
       "plugin.not_enabled", "plugin is not enabled"},
      {"no approval", [](RegistryPlugin& p, const std::string&) { p.Approval.reset(); },
       "plugin.precondition_failed", "invoke without approval"},
      {"approval of another release",
       [](RegistryPlugin& p, const std::string&) { p.Approval->ContentDigest = "sha256:" + std::string(64, 'e'); },
       "plugin.precondition_failed", "invoke without approval"},
      {"not granted", [](RegistryPlugin&, const std::string&) {}, "plugin.capability_denied",
       R"(missing grant for "project.files.find")", true},
      {"granted to another release",
       [](RegistryPlugin& p, const std::string&) {
         p.Grants->ContentDigest = "sha256:" + std::string(64, 'e');
         p.Grants->Grants.push_back(RegistryGrant{"project.files.find", {}});
       },
       "plugin.capability_denied", R"(missing grant for "project.files.find")", true},
  };
  for (const auto& c : cases) {
    RuntimeProject project;
    Release r = project.Add(std::string(kPlugin), Guest("echo"), [&](testing::PluginPackage& pkg) {
      if (c.requests) pkg.Manifest += requests;
    });
    c.edit(project.Entry(kPlugin), r.Digest);
    project.Save();
    std::string before = testing::ReadFile(project.dir.Path(".zevarizov/plugins/registry.json"));
    auto host = load(project);
    ASSERT_TRUE(host) << c.name;
    ExpectIssue(host->invokePrepare(Bg(), kPlugin, r.Digest, "echo", "{}"), c.code, c.detail);
    EXPECT_EQ(workers(*host, r.Digest), 0) << c.name;
    EXPECT_EQ(testing::ReadFile(project.dir.Path(".zevarizov/plugins/registry.json")), before) << c.name;
  }

  // A grant for the active release that covers the request lets it run.
  RuntimeProject project;
  Release r = project.Add(std::string(kPlugin), Guest("echo"),
                          [&](testing::PluginPackage& pkg) { pkg.Manifest += requests; });
  project.Entry(kPlugin).Grants->Grants.push_back(RegistryGrant{"project.files.find", {}});
  project.Save();
  auto host = load(project);
  ASSERT_TRUE(host);
  ExpectIssue(host->invokePrepare(Bg(), kPlugin, "sha256:" + std::string(64, 'e'), "echo", "{}"),
              "plugin.digest_stale", "content digest is not active");
  auto ok = host->invokePrepare(Bg(), kPlugin, r.Digest, "echo", "{}");
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST(HostRuntimeInvoke, ShutdownStopsEveryWorkerOnceAndAgainFindsNothing) {
  WorkerExe exe;
  RuntimeProject project;
  Release a = project.Add(std::string(kPlugin), Guest("echo"));
  Release b = project.Add("acme.other", Guest("echo"));
  auto host = load(project);
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->startRuntimeWorkers(kPlugin, a.Digest, 1));
  ASSERT_TRUE(host->startRuntimeWorkers("acme.other", b.Digest, 2));
  auto w = host->Runtime()->workersForInvoke(runtime::poolKey("acme.other", b.Digest), true);
  ASSERT_EQ(w.size(), 2u);

  ASSERT_TRUE(host->ShutdownContext(Bg()));
  EXPECT_EQ(workers(*host, a.Digest), 0);
  EXPECT_FALSE(host->Runtime()->hasWorker("acme.other", b.Digest));
  for (const auto& worker : w) EXPECT_FALSE(worker->Alive());
  // The runtime states stay as they were.
  EXPECT_EQ(project.RuntimeState(kPlugin), "ready");
  EXPECT_TRUE(host->ShutdownContext(Bg()));

  // A context that has ended is returned before any worker is stopped.
  RuntimeProject other;
  Release c = other.Add(std::string(kPlugin), Guest("echo"));
  auto second = load(other);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->startRuntimeWorkers(kPlugin, c.Digest, 1));
  auto ended = base::WithCancel(Bg());
  ended.cancel();
  auto st = second->ShutdownContext(ended.ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled));
  EXPECT_EQ(workers(*second, c.Digest), 1);
}

}  // namespace
}  // namespace runtime_host_test
}  // namespace zar::plugins
