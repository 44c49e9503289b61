// 200 units of one "noop-commit" job, each writing one artifact and its sidecar through
// the job runner and the engine's commit backend (the unit's commit step, the
// exclusive-create write, the index commit and event, the jobs file saved at every
// step), beside, in the same run, 200 direct Save calls through the same engine of
// artifacts of the same size: the per-artifact cost of the job machinery.
// Prints `row | label | zar | peer | ratio | - |` with milliseconds per artifact.
#include "plugin_registry.h"
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>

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

constexpr int kUnits = 200;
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

std::string project() {
  std::string root = zar::bench::projectWith(
      "zar-job-commit-bench", zar::bench::enabledRelease(kID, kDigest, {RegistryGrant{"project.files.write", {}}}));
  if (!zar::base::MkdirAll(zar::base::Join(root, "out")) || !zar::base::MkdirAll(zar::base::Join(root, "saved"))) {
    fprintf(stderr, "mkdir failed\n");
    exit(1);
  }
  return root;
}

}  // namespace

int main() {
  const std::string root = project();
  auto engine = must(zar::app::Engine::Open(root), "open engine");
  auto host = must(Host::Load(root), "load host");
  host->SetJobCommitBackend(std::make_shared<zar::app::EngineJobCommit>(engine->core(), engine->Saves()));
  auto bg = zar::base::Context::Background();
  jobs::StartJobRunner(host.get(), bg);

  std::string artifacts;
  for (int i = 0; i < kUnits; ++i) {
    std::string n = std::to_string(i);
    if (!artifacts.empty()) artifacts += ",";
    artifacts += R"({"path":"out/a)" + n + R"(.txt","unit_index":)" + n + R"(},{"path":"out/a)" + n +
                 R"(.meta.json","unit_index":)" + n + "}";
  }
  PluginJobSubmitRequest req;
  req.PluginID = std::string(kID);
  req.ContentDigest = kDigest;
  req.Kind = "noop-commit";
  req.SourcePath = "docs/a.bin";
  req.SourceSHA256 = "abcdef0123";
  req.UnitCount = kUnits;
  req.Params = R"({"unit_delay_ms":0,"commit":{"fingerprint":{"source_sha256":"abcdef0123","processor_id":"bench"},)"
               R"("artifacts":[)" + artifacts + "]}}";
  auto t0 = Clock::now();
  PluginJob job = must(jobs::PluginJobSubmit(host.get(), bg, req), "submit");
  jobs::WaitJobsIdle(host.get(), std::chrono::minutes(10));
  auto t1 = Clock::now();
  PluginJob done = must(jobs::PluginJobStatus(host.get(), bg, job.ID), "status");
  if (done.State != "completed") {
    fprintf(stderr, "job ended %s: %s\n", done.State.c_str(), done.Error.c_str());
    exit(1);
  }
  jobs::StopJobRunner(host.get());

  // The peer: Save of the same bytes over files that exist (Save replaces only).
  std::string bytes = "noop job " + done.ID + " unit 000\n";
  for (int i = 0; i < kUnits; ++i) {
    if (!zar::base::WriteFileAtomic(zar::base::Join(root, "saved/s" + std::to_string(i) + ".txt"), "x", 0644)) {
      fprintf(stderr, "seed write failed\n");
      exit(1);
    }
  }
  auto t2 = Clock::now();
  for (int i = 0; i < kUnits; ++i) {
    must(engine->Saves().Save(bg, "saved/s" + std::to_string(i) + ".txt", bytes, zar::app::Precondition{}), "save");
  }
  auto t3 = Clock::now();
  double zar_ms = std::chrono::duration<double, std::milli>(t1 - t0).count() / kUnits;
  double peer_ms = std::chrono::duration<double, std::milli>(t3 - t2).count() / kUnits;
  printf("row | one noop-commit unit (artifact and sidecar) through the runner and the engine's commit vs one "
         "engine Save | %.2f ms | %.2f ms | %.2fx | - |\n",
         zar_ms, peer_ms, zar_ms / peer_ms);
  (void)host->ShutdownContext(bg);
  (void)engine->Close();
  (void)zar::base::RemoveAll(root);
  return 0;
}
