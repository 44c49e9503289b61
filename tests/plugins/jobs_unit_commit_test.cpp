// The commit step of a job unit: the bytes and sidecar the host makes for each artifact,
// the fingerprint checks under "never", and the reuse check of a submission, all through
// the host's JobCommitBackend. The engine's backend belongs to the engine; here a
// recording backend stands in for it.
#include <gtest/gtest.h>

#include <set>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugins/host/host.h"
#include "plugins/host/services.h"
#include "plugins/jobs/job_commit.h"
#include "plugins/jobs/steps.h"
#include "../support/context.h"
#include "../support/tempdir.h"

namespace zar::plugins::jobs {
namespace unit_commit_test {
namespace {

using zar::testing::Bg;

// Keeps what it is asked to write; "sidecars" says which artifact paths have a matching
// sidecar, "fail" which writes fail.
struct RecordingCommits : JobCommitBackend {
  std::map<std::string, bool> sidecars;
  std::vector<std::string> fail;
  std::vector<JobArtifactWrite> writes;
  std::vector<std::string> asked;
  std::set<std::string> missing;

  Result<bool> ArtifactFingerprintMatches(const base::Context&, std::string_view path,
                                          const JobFingerprint&) override {
    asked.emplace_back(path);
    auto it = sidecars.find(std::string(path));
    return it != sidecars.end() && it->second;
  }
  Result<bool> ArtifactHolds(const base::Context&, std::string_view, std::string_view) override { return false; }
  Result<bool> ArtifactExists(const base::Context&, std::string_view path) override {
    return !missing.contains(std::string(path));
  }
  Result<JobArtifactWriteResult> CommitJobArtifact(const base::Context&, const JobArtifactWrite& w) override {
    for (const auto& f : fail) {
      if (f == w.Path) return Fail("destination already exists: @home/" + w.Path);
    }
    writes.push_back(w);
    return JobArtifactWriteResult{"@home/" + w.Path, false};
  }
};

struct CommitProject {
  zar::testing::TempDir dir;
  std::shared_ptr<Host> host;
  std::shared_ptr<RecordingCommits> backend = std::make_shared<RecordingCommits>();
  JobSteps steps;
  CommitProject() {
    auto loaded = Host::Load(dir.Path());
    EXPECT_TRUE(loaded) << loaded.error().Message();
    host = *loaded;
    host->SetJobCommitBackend(backend);
  }
};

PluginJob jobOf(int units) {
  PluginJob job;
  job.ID = "01JOB";
  job.PluginID = "acme.p";
  for (int i = 0; i < units; ++i) job.Units.push_back(JobUnit{i, "running", {}, ""});
  return job;
}

JobCommitSpec specOf(std::string params) {
  auto spec = parseJobCommitSpec(params);
  EXPECT_TRUE(spec) << params;
  return spec ? *spec : JobCommitSpec{};
}

TEST(JobUnitCommit, ArtifactBytesAndTheSidecar) {
  JobCommitSpec spec = specOf(R"({"commit":{"fingerprint":{"source_sha256":"abc","processor_id":"p",)"
                              R"("parameters":{"z":1,"a":"<&>"}},"artifacts":[{"path":"out/a.txt"}]}})");
  PluginJob job = jobOf(1);
  EXPECT_EQ(noopArtifactBytes(job, spec, "out/a.txt", 0), "noop job 01JOB unit 0\n");
  EXPECT_EQ(noopArtifactBytes(job, spec, "out/a.META.json", 3), "noop job 01JOB unit 3\n");
  EXPECT_EQ(noopArtifactBytes(job, spec, "out/a.meta.json", 2),
            R"({"fingerprint":{"source_sha256":"abc","processor_id":"p","processor_version":"",)"
            R"("parameters":{"a":"\u003c\u0026\u003e","z":1}},"job_id":"01JOB","plugin_id":"acme.p",)"
            R"("schema":"zar.plugin.job-artifact-meta/v1","unit_index":2})");
}

TEST(JobUnitCommit, UnitsWriteTheirArtifactsThroughTheBackend) {
  CommitProject t;
  JobCommitSpec spec = specOf(R"({"commit":{"fingerprint":{"source_sha256":"abc"},"artifacts":[)"
                              R"({"path":"out/a.txt","unit_index":0},{"path":"out/a.meta.json","unit_index":0},)"
                              R"({"path":"out/b.txt","unit_index":1},{"path":"","unit_index":0}]}})");
  t.backend->sidecars["out/a.txt"] = true;  // already made from the same source
  PluginJob job = jobOf(2);
  ASSERT_TRUE(t.steps.commitJobUnit(Bg(), *t.host, job, 0, spec));
  // The matching one is recorded as the params name it and not written; the written one
  // under the path the backend committed.
  EXPECT_EQ(job.Units[0].CommittedPaths, (std::vector<std::string>{"out/a.txt", "@home/out/a.meta.json"}));
  ASSERT_EQ(t.backend->writes.size(), 1u);
  EXPECT_EQ(t.backend->writes[0].Overwrite, "never");
  EXPECT_EQ(t.backend->writes[0].JobID, "01JOB");
  EXPECT_TRUE(job.Units[1].CommittedPaths.empty());

  // Any policy but exactly "never" is handed on and asks for no sidecar.
  JobCommitSpec upper = specOf(R"({"commit":{"overwrite":"REPLACE","artifacts":[{"path":"out/a.txt"}]}})");
  t.backend->asked.clear();
  PluginJob again = jobOf(1);
  ASSERT_TRUE(t.steps.commitJobUnit(Bg(), *t.host, again, 0, upper));
  EXPECT_TRUE(t.backend->asked.empty());
  EXPECT_EQ(t.backend->writes.back().Overwrite, "REPLACE");

  // A failing write ends the unit with its error; what came before stays.
  t.backend->fail = {"out/b.txt"};
  JobCommitSpec two = specOf(R"({"commit":{"artifacts":[{"path":"out/c.txt"},{"path":"out/b.txt"}]}})");
  PluginJob failing = jobOf(1);
  auto st = t.steps.commitJobUnit(Bg(), *t.host, failing, 0, two);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "destination already exists: @home/out/b.txt");
  EXPECT_EQ(failing.Units[0].CommittedPaths, (std::vector<std::string>{"@home/out/c.txt"}));

  // Without a backend nothing happens.
  t.host->SetJobCommitBackend(nullptr);
  PluginJob none = jobOf(1);
  EXPECT_TRUE(t.steps.commitJobUnit(Bg(), *t.host, none, 0, two));
  EXPECT_TRUE(none.Units[0].CommittedPaths.empty());
}

TEST(JobUnitCommit, SubmissionSkipsOnlyWhenEverySidecarMatches) {
  CommitProject t;
  const std::string artifacts = R"("artifacts":[{"path":"out/a.txt"},{"path":"out/a.meta.json"}])";
  JobCommitSpec spec = specOf(R"({"commit":{"fingerprint":{"source_sha256":"abc"},)" + artifacts + "}}");
  t.backend->sidecars = {{"out/a.txt", true}, {"out/a.meta.json", true}};
  EXPECT_TRUE(t.steps.jobFingerprintSkipsAll(Bg(), *t.host, spec));
  t.backend->sidecars["out/a.meta.json"] = false;
  EXPECT_FALSE(t.steps.jobFingerprintSkipsAll(Bg(), *t.host, spec));
  t.backend->sidecars["out/a.meta.json"] = true;
  // A sidecar whose artifact is gone stands for nothing.
  t.backend->missing = {"out/a.txt"};
  EXPECT_FALSE(t.steps.jobFingerprintSkipsAll(Bg(), *t.host, spec));
  t.backend->missing.clear();
  // Only a processor version: no key, so nothing is reused.
  EXPECT_FALSE(t.steps.jobFingerprintSkipsAll(
      Bg(), *t.host, specOf(R"({"commit":{"fingerprint":{"processor_version":"2"},)" + artifacts + "}}")));
  EXPECT_FALSE(t.steps.jobFingerprintSkipsAll(
      Bg(), *t.host,
      specOf(R"({"commit":{"overwrite":"replace","fingerprint":{"source_sha256":"abc"},)" + artifacts + "}}")));
}

}  // namespace
}  // namespace unit_commit_test
}  // namespace zar::plugins::jobs
