// One "noop" job of 500 units with no unit delay through the plugin job runner (two
// locked read-modify-write saves of the whole jobs file per unit, progress and log
// events for a plugin granted both), beside, in the same run, the same number of
// whole-file temporary-and-rename writes (fsynced, as the store writes) of a jobs.json
// of the size the run left; once over an empty file and once over 1,000 finished jobs,
// to show how the cost per unit grows with a file that never shrinks.
// Prints `row | label | zar | peer | ratio | - |` with microseconds per unit / write.
#include "plugin_registry.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fsutil.h"
#include "plugins/host/host.h"
#include "plugins/host/registry.h"
#include "plugins/jobs/runner.h"
#include "plugins/jobs/store.h"
#include "plugins/jobs/submit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zar::plugins;

constexpr int kUnits = 500;
constexpr std::string_view kID = "demo.bench";
const std::string kDigest = "sha256:" + std::string(64, 'a');

template <class T>
T must(zar::Result<T> r, const char* what) {
  if (!r) {
    fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    exit(1);
  }
  return std::move(*r);
}
void must(const zar::Status& s, const char* what) {
  if (!s) {
    fprintf(stderr, "%s: %s\n", what, s.error().Message().c_str());
    exit(1);
  }
}

void plainWrite(const std::string& dir, const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) abort();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(dfd);
  ::close(dfd);
}

std::string project() {
  return zar::bench::projectWith(
      "zar-jobs-bench",
      zar::bench::enabledRelease(kID, kDigest, {RegistryGrant{"plugin.progress", {}}, RegistryGrant{"plugin.log", {}}}));
}

void seedFinished(const std::string& root, int n) {
  JobsFile f;
  f.Schema = std::string(kJobsSchema);
  for (int i = 0; i < n; ++i) {
    PluginJob j;
    j.ID = "01FINISHED" + std::to_string(100000 + i);
    j.PluginID = std::string(kID);
    j.ContentDigest = kDigest;
    j.Kind = "noop";
    j.SourcePath = "docs/source-" + std::to_string(i) + ".bin";
    j.SourceSHA256 = "sha256:" + std::string(64, 'c');
    j.State = "completed";
    j.Params = zar::json::Raw("{}");
    j.Progress = JobProgress{"done", 0, 1, 1};
    j.Units = {JobUnit{0, "done", {}, {}}};
    j.CreatedAt = j.UpdatedAt = zar::base::Time::Now();
    f.Jobs.push_back(std::move(j));
  }
  must(jobs::saveJobsFile(root, f), "seed");
}

void run(int finished) {
  const std::string root = project();
  seedFinished(root, finished);
  auto host = must(Host::Load(root), "load host");
  jobs::StartJobRunner(host.get(), zar::base::Context::Background());
  PluginJobSubmitRequest req;
  req.PluginID = std::string(kID);
  req.ContentDigest = kDigest;
  req.Kind = "noop";
  req.SourcePath = "docs/a.bin";
  req.SourceSHA256 = "sha256:" + std::string(64, 'a');
  req.UnitCount = kUnits;
  req.Params = R"({"unit_delay_ms":0})";
  auto t0 = Clock::now();
  PluginJob job = must(jobs::PluginJobSubmit(host.get(), zar::base::Context::Background(), req), "submit");
  jobs::WaitJobsIdle(host.get(), std::chrono::minutes(10));
  const double zar_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kUnits;
  PluginJob done = must(jobs::PluginJobStatus(host.get(), zar::base::Context::Background(), job.ID), "status");
  if (done.State != "completed") {
    fprintf(stderr, "job ended %s\n", done.State.c_str());
    exit(1);
  }
  jobs::StopJobRunner(host.get());

  const std::string bytes = must(zar::base::ReadFileLimited(jobs::JobsPath(root), 1 << 30), "jobs file");
  const std::string plain = root + "/plain/jobs.json";
  must(zar::base::MkdirAll(root + "/plain"), "plain dir");
  t0 = Clock::now();
  for (int i = 0; i < kUnits; ++i) plainWrite(root + "/plain", plain, bytes);
  const double peer_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kUnits;

  std::string label = std::to_string(kUnits) + " noop units, " + std::to_string(finished) + " finished jobs (" +
                      std::to_string(bytes.size() / 1024) + " KiB file) vs tmp+rename";
  printf("row | %s | %.1f us | %.1f us | %.2fx | - |\n", label.c_str(), zar_us, peer_us, zar_us / peer_us);
  host.reset();
  must(zar::base::RemoveAll(root), "cleanup");
}

}  // namespace

int main() {
  run(0);
  run(1000);
  return 0;
}
