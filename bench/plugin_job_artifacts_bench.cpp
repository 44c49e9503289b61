// Commit jobs of N units, each unit writing one small create-only artifact (overwrite
// "never", a fingerprint, no sidecar) through the job runner and the engine's commit
// backend, submit to completed, beside, in the same run, a loop that creates, writes
// and fsyncs the same number of files of the same size in a folder of the same
// project: what the job machinery costs per artifact as jobs grow.
// Usage: plugin_job_artifacts_bench [N ...] (default 100 1000 10000).
// Prints `row | label | zar | peer | ratio | <= 3 |` with the whole run's milliseconds.
#include "plugin_registry.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/plugins/job_commit.h"
#include "app/save/project_saves.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "plugins/host/host.h"
#include "plugins/host/registry.h"
#include "plugins/jobs/runner.h"
#include "plugins/jobs/submit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zar::plugins;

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

void mustMkdir(const std::string& path) {
  if (!zar::base::MkdirAll(path)) {
    fprintf(stderr, "mkdir %s failed\n", path.c_str());
    exit(1);
  }
}

// A project whose registry holds one enabled release granted project.files.write.
std::string project() {
  return zar::bench::projectWith("zar-job-artifacts-bench",
                                 zar::bench::enabledRelease(kID, kDigest, {RegistryGrant{"project.files.write", {}}}));
}

char digit(int64_t v) { return static_cast<char>('0' + v % 10); }

// "a" and the unit's number in five digits.
std::string name(int64_t i) {
  std::string n = "a00000";
  for (int k = 5; k >= 1 && i > 0; --k, i /= 10) n[static_cast<size_t>(k)] = digit(i);
  return n;
}

// One job of units artifacts into out<units>/, submit to completed: milliseconds and
// the bytes of one artifact, for the peer to write the same.
std::pair<double, size_t> runJob(Host* host, const std::string& root, int64_t units) {
  const std::string folder = "out" + std::to_string(units);
  mustMkdir(zar::base::Join(root, folder));
  std::string artifacts;
  for (int64_t i = 0; i < units; ++i) {
    if (!artifacts.empty()) artifacts += ",";
    artifacts += R"({"path":")" + folder + "/" + name(i) + R"(.txt","unit_index":)" + std::to_string(i) + "}";
  }
  PluginJobSubmitRequest req;
  req.PluginID = std::string(kID);
  req.ContentDigest = kDigest;
  req.Kind = "noop-commit";
  req.SourcePath = "docs/a.bin";
  req.SourceSHA256 = "abcdef0123";
  req.UnitCount = units;
  req.Params = R"({"unit_delay_ms":0,"commit":{"overwrite":"never","fingerprint":{"source_sha256":"abcdef0123",)"
               R"("processor_id":"bench-)" + std::to_string(units) + R"("},"artifacts":[)" + artifacts + "]}}";
  auto bg = zar::base::Context::Background();
  auto t0 = Clock::now();
  PluginJob job = must(jobs::PluginJobSubmit(host, bg, req), "submit");
  jobs::WaitJobsIdle(host, std::chrono::hours(2));
  auto t1 = Clock::now();
  PluginJob done = must(jobs::PluginJobStatus(host, bg, job.ID), "status");
  if (done.State != "completed") {
    fprintf(stderr, "job of %lld units ended %s: %s\n", static_cast<long long>(units), done.State.c_str(),
            done.Error.c_str());
    exit(1);
  }
  auto first = zar::base::ReadFileLimited(zar::base::Join(root, folder + "/" + name(0) + ".txt"), 1 << 20);
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), first ? first->size() : 32};
}

// The peer: units files created (never replacing), written and fsynced one by one.
double runLoop(const std::string& root, int64_t units, size_t bytes) {
  const std::string folder = zar::base::Join(root, "plain" + std::to_string(units));
  mustMkdir(folder);
  const std::string data(bytes, 'x');
  auto t0 = Clock::now();
  for (int64_t i = 0; i < units; ++i) {
    const std::string path = zar::base::Join(folder, name(i) + ".txt");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0) {
      fprintf(stderr, "plain write of %s failed\n", path.c_str());
      exit(1);
    }
    ::close(fd);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 10000};
  const std::string root = project();
  auto engine = must(zar::app::Engine::Open(root), "open engine");
  auto host = must(Host::Load(root), "load host");
  host->SetJobCommitBackend(std::make_shared<zar::app::EngineJobCommit>(engine->core(), engine->Saves()));
  auto bg = zar::base::Context::Background();
  jobs::StartJobRunner(host.get(), bg);
  for (int64_t units : sizes) {
    auto [zar_ms, bytes] = runJob(host.get(), root, units);
    double peer_ms = runLoop(root, units, bytes);
    printf("row | commit job of %lld create-only artifacts, submit to completed, vs create-write-fsync loop | "
           "%.1f ms | %.1f ms | %.2fx | <= 3 |\n",
           static_cast<long long>(units), zar_ms, peer_ms, zar_ms / peer_ms);
    fflush(stdout);
  }
  jobs::StopJobRunner(host.get());
  (void)host->ShutdownContext(bg);
  (void)engine->Close();
  (void)zar::base::RemoveAll(root);
  return 0;
}
