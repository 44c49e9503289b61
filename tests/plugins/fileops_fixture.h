// Projects for the converter, virtual-volume and catalogue suites: releases of the
// fileops guest (real `zar plugin-worker` children) with the operator's grants and
// their scopes set per test, and a file search that holds the guest's
// project.files.find calls until as many are inside as the test wants, so a test can
// keep workers busy without timing. Header-only; one project belongs to one test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "files/query/listing.h"
#include "inspector_fixture.h"
#include "plugins/host/services.h"

namespace zar::plugins::fileopstest {

// A grant scope listing extensions.
inline AnyMap Extensions(std::vector<std::string> exts) {
  json::Value::Array list;
  for (std::string& e : exts) list.emplace_back(std::move(e));
  return AnyMap{{"extensions", json::Value::MakeArray(std::move(list))}};
}

struct OpsGrant {
  std::string Capability;
  AnyMap Scope;
};

// Holds each search until `need` searches are inside at once (or release), counting
// the most that were.
struct HoldingSearch : FileSearchReader {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int most = 0;
  int need = 1 << 30;
  bool released = false;  // by Release or once `need` were inside together

  Result<files::Listing> Search(const base::Context&, std::string_view, const files::BrowseOpts&) override {
    std::unique_lock lock(mu);
    inside++;
    most = std::max(most, inside);
    if (inside >= need) released = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    inside--;
    return files::Listing{};
  }
  // Waits until n searches are inside.
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

struct FileOpsProject : inspecttest::InspectorProject {
  std::shared_ptr<HoldingSearch> holds = std::make_shared<HoldingSearch>();

  ~FileOpsProject() { holds->Release(); }

  // A release of the fileops guest whose manifest gains contributions and requests
  // project.files.read-selected and project.files.find, granted grants (and the find).
  std::string AddOps(const std::string& id, const std::string& contributions, std::vector<OpsGrant> grants) {
    std::string digest = project
                             .Add(id, runtimetest::Guest("fileops"),
                                  [&](testing::PluginPackage& p) {
                                    p.Manifest += contributions +
                                                  "\n[[requests]]\ncapability = \"project.files.read-selected\"\n"
                                                  "\n[[requests]]\ncapability = \"project.files.find\"\n";
                                  })
                             .Digest;
    SetGrants(id, std::move(grants));
    ids.push_back(id);
    return digest;
  }
  void SetGrants(const std::string& id, std::vector<OpsGrant> grants) {
    RegistryPlugin& e = project.Entry(id);
    e.Grants->Grants.clear();
    for (OpsGrant& g : grants) e.Grants->Grants.push_back({g.Capability, std::move(g.Scope)});
    e.Grants->Grants.push_back({"project.files.find", {}});
    Status saved = saveRegistry(project.dir.Path(), project.reg);
    EXPECT_TRUE(saved) << saved.error().Message();
  }
  // Scans and loads the host, with the holding search behind project.files.find.
  void Open() {
    Scan();
    host->SetFileSearchReader(holds);
  }
};

}  // namespace zar::plugins::fileopstest
