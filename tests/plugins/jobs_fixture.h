// Projects for the plugin job suites: an enabled plugin of a real guest module whose
// release is granted "plugin.progress", "plugin.log" and "project.files.write" (unless a
// test says otherwise),
// a loaded host with the jobs subsystem installed over hooks that record every project
// event, and helpers over the jobs file. One project belongs to one test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/context.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "plugins/host/hooks.h"
#include "plugins/host/host.h"
#include "plugins/jobs/install.h"
#include "plugins/jobs/records.h"
#include "plugins/jobs/runner.h"
#include "plugins/jobs/store.h"
#include "plugins/jobs/submit.h"
#include "runtime_fixture.h"

namespace zar::plugins::jobstest {

inline constexpr const char* kPlugin = "acme.jobs";
inline const std::string kSource = "sha256:" + std::string(64, 'a');

// The project events the host hands to its event seam, in order.
struct EventLog : LifecycleHooks {
  std::mutex mu;
  std::vector<ProjectEvent> events;
  void EnqueueProjectEvent(const base::Context&, const ProjectEvent& event) override {
    std::lock_guard lock(mu);
    events.push_back(event);
  }
  std::vector<ProjectEvent> OfClass(std::string_view cls) {
    std::lock_guard lock(mu);
    std::vector<ProjectEvent> out;
    for (const ProjectEvent& e : events) {
      if (e.Class == cls) out.push_back(e);
    }
    return out;
  }
};

inline std::string payloadString(const ProjectEvent& e, const std::string& key) {
  if (!e.Payload) return "<no payload>";
  auto it = e.Payload->find(key);
  if (it == e.Payload->end()) return "<absent>";
  return it->second.IsString() ? it->second.AsString() : "<not a string>";
}

struct JobsProject {
  runtimetest::RuntimeProject p;
  runtimetest::Release rel;
  std::shared_ptr<Host> host;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();

  explicit JobsProject(std::vector<std::string> grants = {"plugin.progress", "plugin.log", "project.files.write"}) {
    rel = p.Add(kPlugin, runtimetest::Guest("echo"), [](testing::PluginPackage& pkg) {
      pkg.Manifest += "\n[[requests]]\ncapability = \"plugin.progress\"\n\n[[requests]]\ncapability = \"plugin.log\"\n"
                      "\n[[requests]]\ncapability = \"project.files.write\"\n";
    });
    for (const std::string& g : grants) p.Entry(kPlugin).Grants->Grants.push_back(RegistryGrant{g, {}});
    p.Save();
    host = Open();
  }

  // Another host over the same project, as a second process would have.
  std::shared_ptr<Host> Open() {
    auto h = Host::Load(p.dir.Path());
    EXPECT_TRUE(h) << h.error().Message();
    if (!h) return nullptr;
    (*h)->SetLifecycleHooks(log);
    jobs::InstallPluginJobs(*h);
    return *h;
  }

  PluginJobSubmitRequest Request(int64_t units = 1, std::string kind = "noop") const {
    PluginJobSubmitRequest r;
    r.PluginID = kPlugin;
    r.ContentDigest = rel.Digest;
    r.Kind = std::move(kind);
    r.SourcePath = "docs/a.bin";
    r.SourceSHA256 = kSource;
    r.UnitCount = units;
    return r;
  }

  PluginJob Submit(PluginJobSubmitRequest r) {
    auto job = jobs::PluginJobSubmit(host.get(), zar::testing::Bg(), std::move(r));
    EXPECT_TRUE(job) << job.error().Message();
    return job ? *job : PluginJob{};
  }

  PluginJob Status(const std::string& id, Host* h = nullptr) {
    auto job = jobs::PluginJobStatus(h ? h : host.get(), zar::testing::Bg(), id);
    EXPECT_TRUE(job) << job.error().Message();
    return job ? *job : PluginJob{};
  }

  std::string JobsPath() const { return jobs::JobsPath(p.dir.Path()); }
  std::string FileText() const {
    auto text = base::ReadFileLimited(JobsPath(), 1 << 26);
    return text ? *text : std::string("<missing>");
  }

  // Writes jobs straight into the file, as an earlier run would have left them.
  void WriteJobs(const std::vector<PluginJob>& list) {
    JobsFile f;
    f.Schema = std::string(kJobsSchema);
    f.Jobs = list;
    ASSERT_TRUE(jobs::saveJobsFile(p.dir.Path(), f));
  }
  PluginJob StoredJob(std::string id, std::string state, int64_t units, std::string kind = "noop") const {
    PluginJob j;
    j.ID = std::move(id);
    j.PluginID = kPlugin;
    j.ContentDigest = rel.Digest;
    j.Kind = std::move(kind);
    j.SourcePath = "docs/a.bin";
    j.SourceSHA256 = kSource;
    j.State = std::move(state);
    j.Params = json::Raw(R"({"unit_delay_ms":0})");
    j.Progress.Stage = j.State;
    j.Progress.Total = units;
    for (int64_t i = 0; i < units; ++i) j.Units.push_back(JobUnit{i, "pending", {}, {}});
    j.CreatedAt = j.UpdatedAt = base::Time::Now();
    return j;
  }
};

// Polls until pred holds or about 10 s have passed; answers pred's last value.
inline bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace zar::plugins::jobstest
