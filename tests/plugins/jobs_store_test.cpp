// Plugin jobs at rest: the commit request and its fingerprint key, the jobs file
// and its cross-process lock, submission with its refusals, idempotency and limits,
// listing and cancellation. The runner is never started here, so jobs stay queued.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <set>

#include "base/filelock.h"
#include "base/fsutil.h"
#include "jobs_fixture.h"
#include "plugins/jobs/job_commit.h"
#include "plugins/lifecycle/enable.h"

namespace zar::plugins::jobstest {
namespace {

using runtimetest::ExpectIssue;
using zar::testing::Bg;
using namespace jobs;

// While alive, no file of more than limit bytes can be written by this process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old_;
    lim.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ {};
  sighandler_t old_handler_;
};

TEST(JobCommitSpec, ParsingTakesWhatItCanAndIsOtherwiseAbsent) {
  struct Case {
    const char* params;
    bool present;
    const char* overwrite;
    std::vector<std::pair<std::string, int64_t>> artifacts;
  };
  const std::vector<Case> cases = {
      {"", false, "", {}},
      {"[1]", false, "", {}},
      {"{broken", false, "", {}},
      {R"({"commit":"x"})", false, "", {}},
      {R"({"commit":[{"path":"a"}]})", false, "", {}},
      {R"({"commit":{}})", false, "", {}},
      {R"({"commit":{"artifacts":[]}})", false, "", {}},
      {R"({"commit":{"artifacts":[1,"x"]}})", false, "", {}},
      {R"({"commit":{"overwrite":"  ","artifacts":[{"path":" a.txt ","unit_index":1.9}]}})", true, "never", {{"a.txt", 1}}},
      {R"({"commit":{"overwrite":" replace ","artifacts":[{"path":"a","unit_index":"2"},7,{"unit_index":3}]}})", true,
       "replace", {{"a", 0}, {"", 3}}},
      {R"({"commit":{"overwrite":"REPLACE","artifacts":[{"path":"b","unit_index":-2.5}]}})", true, "REPLACE", {{"b", -2}}},
  };
  for (const Case& c : cases) {
    auto spec = parseJobCommitSpec(c.params);
    ASSERT_EQ(spec.has_value(), c.present) << c.params;
    if (!spec) continue;
    EXPECT_EQ(spec->Overwrite, c.overwrite) << c.params;
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& a : spec->Artifacts) got.emplace_back(a.Path, a.UnitIndex);
    EXPECT_EQ(got, c.artifacts) << c.params;
  }
}

TEST(JobCommitSpec, FingerprintKeyIgnoresNumberSpellingAndEmptyParameters) {
  auto key = [](const char* fingerprint) {
    std::string params = std::string(R"({"commit":{"artifacts":[{"path":"a"}],"fingerprint":)") + fingerprint + "}}";
    auto spec = parseJobCommitSpec(params);
    EXPECT_TRUE(spec) << params;
    return spec ? fingerprintKey(spec->Fingerprint) : std::string("?");
  };
  EXPECT_EQ(key(R"({"processor_version":"1"})"), "");
  EXPECT_EQ(key(R"({"source_sha256":" s ","processor_id":"p"})"),
            R"({"source_sha256":"s","processor_id":"p","processor_version":""})");
  EXPECT_EQ(key(R"({"source_sha256":"s","parameters":{}})"), key(R"({"source_sha256":"s"})"));
  EXPECT_EQ(key(R"({"processor_id":"p","parameters":{"z":1,"a":{"y":1.0,"b":[2]}}})"),
            R"({"source_sha256":"","processor_id":"p","processor_version":"","parameters":{"a":{"b":[2],"y":1},"z":1}})");
  EXPECT_EQ(key(R"({"processor_id":"p","parameters":{"n":1}})"), key(R"({"processor_id":"p","parameters":{"n":1.0}})"));
  EXPECT_NE(key(R"({"processor_id":"p","parameters":{"n":1}})"), key(R"({"processor_id":"p","parameters":{"n":2}})"));
}

TEST(JobKinds, KnownKindsAndKindsCarriedByACommitSpecification) {
  const std::string commit = R"({"commit":{"artifacts":[{"path":"out.txt"}]}})";
  struct Case {
    const char* kind;
    std::string params;
    bool supported;
  };
  const std::vector<Case> cases = {
      {"noop", "", true},           {"noop-commit", "", true},       {"containers.extract-all", "", true},
      {"zar.examples.", "", true},  {"zar.examples.echo", "", true}, {"zar.example", "", false},
      {"Noop", "{}", false},        {"Noop", commit, true},          {"custom", R"({"commit":{}})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(jobKindSupported(c.kind, c.params), c.supported) << c.kind << " " << c.params;
}

TEST(JobsFile, AbsentEmptyAndBrokenFiles) {
  JobsProject t;
  auto listed = PluginJobList(t.host.get(), Bg(), "");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(base::Exists(t.JobsPath()));

  // {} is the empty store and is written back whole by the next change.
  t.p.dir.Write(".zevarizov/plugins/jobs.json", "{}");
  listed = PluginJobList(t.host.get(), Bg(), "");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  PluginJob job = t.Submit(t.Request(3));
  const std::string text = t.FileText();
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"zar.plugin.jobs/v1\",\n  \"jobs\": [\n    {\n      \"id\": \"" + job.ID))
      << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  // A fresh job's progress is only its stage and its total.
  EXPECT_NE(text.find("\"progress\": {\n        \"stage\": \"queued\",\n        \"total\": 3\n      },"), std::string::npos)
      << text;
  EXPECT_EQ(job.ID.size(), 26u);
  struct stat st {};
  ASSERT_EQ(::stat(t.JobsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Not JSON: every operation that reads it fails, and nothing rewrites it.
  t.p.dir.Write(".zevarizov/plugins/jobs.json", "not json");
  EXPECT_FALSE(PluginJobList(t.host.get(), Bg(), ""));
  EXPECT_FALSE(PluginJobStatus(t.host.get(), Bg(), job.ID));
  EXPECT_FALSE(PluginJobCancel(t.host.get(), Bg(), job.ID));
  EXPECT_FALSE(PluginJobSubmit(t.host.get(), Bg(), t.Request()));
  EXPECT_FALSE(CancelPluginJobsForPlugin(t.host.get(), kPlugin));
  EXPECT_EQ(t.FileText(), "not json");
}

TEST(JobsFile, AFailedSaveLeavesThePreviousFileAndNoTemporary) {
  JobsProject t;
  PluginJob first = t.Submit(t.Request(1));
  const std::string before = t.FileText();
  {
    FileSizeLimit limit(before.size());
    auto r = PluginJobSubmit(t.host.get(), Bg(), t.Request(1));
    EXPECT_FALSE(r);
  }
  // A failed flush or rename, as the file layer's fault switch makes them.
  for (base::FileOp op : {base::FileOp::Write, base::FileOp::Fsync, base::FileOp::Rename}) {
    base::FailNthFileOpForTest(op, 1, EIO);
    auto r = PluginJobSubmit(t.host.get(), Bg(), t.Request(1));
    base::ClearFileFaultsForTest();
    EXPECT_FALSE(r) << static_cast<int>(op);
  }
  EXPECT_EQ(t.FileText(), before);
  auto names = base::ReadDirNames(t.p.dir.Path(".zevarizov/plugins"));
  ASSERT_TRUE(names);
  for (const std::string& n : *names) EXPECT_FALSE(n.starts_with(".jobs-")) << n;
  auto listed = PluginJobList(t.host.get(), Bg(), "");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID, first.ID);
}

// A process killed in the middle of a save leaves its temporary behind; the next load
// that finds no save under way removes it and leaves the jobs file as it was.
TEST(JobsFile, TemporariesOfAKilledSaveAreSweptAtTheNextLoad) {
  JobsProject t;
  t.Submit(t.Request(1));
  const std::string before = t.FileText();
  t.p.dir.Write(".zevarizov/plugins/.jobs-4951d336e3677275.tmp", std::string(4096, 'x'));
  {
    // While another save holds the lock, the temporary may be that save's own.
    auto held = base::FileLock::Acquire(JobsLockPath(t.p.dir.Path()));
    ASSERT_TRUE(held);
    auto other = t.Open();
    ASSERT_TRUE(PluginJobList(other.get(), Bg(), ""));
    EXPECT_TRUE(base::Exists(t.p.dir.Path(".zevarizov/plugins/.jobs-4951d336e3677275.tmp")));
  }
  auto listed = PluginJobList(t.Open().get(), Bg(), "");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_FALSE(base::Exists(t.p.dir.Path(".zevarizov/plugins/.jobs-4951d336e3677275.tmp")));
  EXPECT_EQ(t.FileText(), before);
}

TEST(JobSubmit, RefusalsAreIssuesThatLeaveTheFileAsItWas) {
  JobsProject t;
  t.Submit(t.Request());
  const std::string before = t.FileText();
  struct Case {
    const char* name;
    std::function<void(PluginJobSubmitRequest&)> edit;
    const char* code;
    std::string detail;
  };
  const std::string required = "plugin_id, content_digest, kind, source_path, and source_sha256 are required";
  const std::vector<Case> cases = {
      {"blank kind", [](auto& r) { r.Kind = "  "; }, "plugin.invalid_input", required},
      {"blank plugin", [](auto& r) { r.PluginID = ""; }, "plugin.invalid_input", required},
      {"blank source digest", [](auto& r) { r.SourceSHA256 = "\t"; }, "plugin.invalid_input", required},
      {"unknown kind", [](auto& r) { r.Kind = "No\"op"; }, "plugin.invalid_input", R"(unsupported plugin job kind "No\"op")"},
      {"no units", [](auto& r) { r.UnitCount = 0; }, "plugin.invalid_input", "unit_count must be 1..10000"},
      {"too many units", [](auto& r) { r.UnitCount = 10001; }, "plugin.invalid_input", "unit_count must be 1..10000"},
      {"unknown plugin", [](auto& r) { r.PluginID = "acme.nobody"; }, "plugin.not_found", "unknown plugin \"acme.nobody\""},
      {"old digest", [](auto& r) { r.ContentDigest = "sha256:" + std::string(64, '0'); }, "plugin.digest_stale",
       "content digest does not match active release"},
  };
  for (const Case& c : cases) {
    PluginJobSubmitRequest r = t.Request();
    c.edit(r);
    SCOPED_TRACE(c.name);
    auto got = PluginJobSubmit(t.host.get(), Bg(), r);
    ExpectIssue(got, c.code, c.detail);
    EXPECT_EQ(t.FileText(), before);
  }
  // The upper bound itself is accepted.
  EXPECT_EQ(t.Submit(t.Request(10000)).Units.size(), 10000u);
}

TEST(JobSubmit, ThirtyTwoActiveJobsAreTheLimitAndFinishedOnesDoNotCount) {
  JobsProject t;
  std::vector<PluginJob> stored;
  for (int i = 0; i < 5; ++i) stored.push_back(t.StoredJob("DONE" + std::to_string(i), "completed", 1));
  t.WriteJobs(stored);
  for (int i = 0; i < 32; ++i) t.Submit(t.Request());
  const std::string before = t.FileText();
  ExpectIssue(PluginJobSubmit(t.host.get(), Bg(), t.Request()), "plugin.limit_exceeded",
              "max concurrent plugin jobs per project reached");
  EXPECT_EQ(t.FileText(), before);
}

TEST(JobSubmit, IdempotencyKeysAnswerTheActiveJobOfTheSamePluginOnly) {
  JobsProject t;
  t.p.Add("acme.other", runtimetest::Guest("echo"));
  auto other_digest = t.p.Entry("acme.other").ActiveContentDigest;
  t.host = t.Open();

  PluginJobSubmitRequest keyed = t.Request();
  keyed.IdempotencyKey = "  k1 ";
  PluginJob first = t.Submit(keyed);
  EXPECT_EQ(first.IdempotencyKey, "k1");
  keyed.IdempotencyKey = "k1";
  EXPECT_EQ(t.Submit(keyed).ID, first.ID);

  // Even past the limit and with the plugin disabled, the active job is the answer.
  for (int i = 0; i < 31; ++i) t.Submit(t.Request());
  t.p.Entry(kPlugin).Enabled = false;
  t.p.Entry(kPlugin).DurableState = "installed-disabled";
  t.p.Save();
  auto again = t.Open();
  auto same = PluginJobSubmit(again.get(), Bg(), keyed);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->ID, first.ID);

  // Another plugin's key space is its own.
  ASSERT_TRUE(CancelPluginJobsForPlugin(t.host.get(), kPlugin));
  PluginJobSubmitRequest theirs = t.Request();
  theirs.PluginID = "acme.other";
  theirs.ContentDigest = other_digest;
  theirs.IdempotencyKey = "k2";
  PluginJob b = t.Submit(theirs);
  theirs.PluginID = kPlugin;
  theirs.ContentDigest = t.rel.Digest;
  // acme.jobs is disabled in `again`'s view; the first host still sees it enabled.
  auto mine = PluginJobSubmit(t.host.get(), Bg(), theirs);
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_NE(mine->ID, b.ID);
  EXPECT_EQ(mine->PluginID, kPlugin);

  // A key whose job is terminal makes a new job; a blank key matches nothing.
  keyed.IdempotencyKey = "k1";
  auto fresh = PluginJobSubmit(t.host.get(), Bg(), keyed);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(fresh->ID, first.ID);
}

TEST(JobSubmit, UnitDelayGoesIntoTheParams) {
  JobsProject t;
  PluginJobSubmitRequest r = t.Request();
  r.UnitDelayMs = 200;
  EXPECT_EQ(t.Submit(r).Params.Text(), R"({"unit_delay_ms":200})");
  r.UnitDelayMs = 0;
  EXPECT_EQ(t.Submit(r).Params.Text(), "{}");
  r.Params = R"({ "b": 1, "unit_delay_ms": 5 })";
  r.UnitDelayMs = 7;
  EXPECT_EQ(t.Submit(r).Params.Text(), R"({"b":1,"unit_delay_ms":7})");
  auto listed = PluginJobList(t.host.get(), Bg(), " ");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  std::set<std::string> params;
  for (const PluginJob& j : *listed) params.insert(j.Params.Text());
  EXPECT_TRUE(params.contains(R"({"unit_delay_ms":200})"));
}

TEST(JobSubmit, AnEarlierCompletedJobOfTheSameFingerprintIsTheAnswer) {
  JobsProject t;
  const std::string spec = R"({"commit":{"artifacts":[{"path":"out.txt"}],"fingerprint":{"source_sha256":"s","processor_id":"p"}}})";
  PluginJob done = t.StoredJob("01EARLIER", "completed", 1, "custom.kind");
  done.Params = json::Raw(spec);
  PluginJob errors = done;
  errors.ID = "01ERRORS";
  errors.State = "complete_with_errors";
  t.WriteJobs({errors, done});
  const std::string before = t.FileText();

  PluginJobSubmitRequest r = t.Request(1, "custom.kind");
  r.Params = spec;
  auto got = PluginJobSubmit(t.host.get(), Bg(), r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, "01EARLIER");
  EXPECT_EQ(t.FileText(), before);
  // Without that job it is queued as a new one.
  t.WriteJobs({errors});
  EXPECT_EQ(t.Submit(r).State, "queued");
}

TEST(JobCancel, CancellingAnnouncesOnceAndLeavesTerminalJobsAlone) {
  JobsProject t;
  PluginJob queued = t.Submit(t.Request());
  t.WriteJobs({t.StoredJob("01DONE", "completed", 1), t.Status(queued.ID)});
  const std::string done_before = t.FileText();

  auto unchanged = PluginJobCancel(t.host.get(), Bg(), " 01DONE ");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->State, "completed");
  EXPECT_EQ(t.FileText(), done_before);

  for (int i = 0; i < 2; ++i) {
    auto c = PluginJobCancel(t.host.get(), Bg(), queued.ID);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->State, "cancelled");
    EXPECT_EQ(c->Progress.Stage, "cancelled");
  }
  auto events = t.log->OfClass("plugin.job.cancelled");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(payloadString(events[0], "job_id"), queued.ID);
  EXPECT_EQ(payloadString(events[0], "state"), "cancelled");
  ExpectIssue(PluginJobCancel(t.host.get(), Bg(), "01NOPE"), "plugin.not_found", "job not found");
  ExpectIssue(PluginJobStatus(t.host.get(), Bg(), ""), "plugin.not_found", "job not found");
  ExpectIssue(PluginJobStatus(nullptr, Bg(), queued.ID), "plugin.not_found", "plugins not loaded");
}

TEST(JobCancel, ACancellationThatCannotBeSavedIsReportedAndNotAnnounced) {
  JobsProject t;
  PluginJob queued = t.Submit(t.Request());
  const std::string before = t.FileText();
  {
    FileSizeLimit limit(16);
    EXPECT_FALSE(PluginJobCancel(t.host.get(), Bg(), queued.ID));
    EXPECT_FALSE(CancelPluginJobsForPlugin(t.host.get(), kPlugin));
  }
  EXPECT_EQ(t.FileText(), before);
  EXPECT_TRUE(t.log->OfClass("plugin.job.cancelled").empty());
  EXPECT_EQ(t.Status(queued.ID).State, "queued");
}

TEST(JobCancel, DisablingThePluginCancelsItsActiveJobsOnly) {
  JobsProject t;
  PluginJob a = t.Submit(t.Request());
  PluginJob b = t.Submit(t.Request());
  PluginJob failed = t.StoredJob("01FAILED", "failed", 1);
  failed.Error = "boom";
  t.WriteJobs({t.Status(a.ID), failed, t.Status(b.ID)});
  const PluginJob failed_before = t.Status(failed.ID);

  auto disabled = PluginDisable(t.host.get(), kPlugin, t.rel.Digest, "operator");
  ASSERT_TRUE(disabled) << disabled.error().Message();
  EXPECT_EQ(t.Status(a.ID).State, "cancelled");
  EXPECT_EQ(t.Status(b.ID).State, "cancelled");
  PluginJob failed_after = t.Status(failed.ID);
  EXPECT_EQ(failed_after.State, "failed");
  EXPECT_EQ(failed_after.UpdatedAt, failed_before.UpdatedAt);
  auto events = t.log->OfClass("plugin.job.cancelled");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(payloadString(events[0], "job_id"), a.ID);
  EXPECT_EQ(payloadString(events[1], "job_id"), b.ID);
}

TEST(JobsFile, TwoHostsOnOneProjectLoseNoChange) {
  JobsProject t;
  std::shared_ptr<Host> other = t.Open();
  constexpr int kEach = 12;
  std::vector<std::string> ids[2];
  {
    std::jthread left([&] {
      for (int i = 0; i < kEach; ++i) {
        if (auto j = PluginJobSubmit(t.host.get(), Bg(), t.Request()); j) ids[0].push_back(j->ID);
      }
    });
    std::jthread right([&] {
      for (int i = 0; i < kEach; ++i) {
        if (auto j = PluginJobSubmit(other.get(), Bg(), t.Request()); j) ids[1].push_back(j->ID);
      }
    });
  }
  ASSERT_EQ(ids[0].size() + ids[1].size(), 2u * kEach);
  auto listed = PluginJobList(t.host.get(), Bg(), kPlugin);
  ASSERT_TRUE(listed);
  std::set<std::string> stored;
  for (const PluginJob& j : *listed) stored.insert(j.ID);
  for (const auto& side : ids) {
    for (const std::string& id : side) EXPECT_TRUE(stored.contains(id)) << id;
  }
  // A cancel in one and a submission in the other keep both.
  ASSERT_TRUE(PluginJobCancel(other.get(), Bg(), ids[0][0]));
  PluginJob extra = t.Submit(t.Request());
  EXPECT_EQ(t.Status(ids[0][0]).State, "cancelled");
  EXPECT_EQ(t.Status(extra.ID, other.get()).State, "queued");
}

// The units a run finished live in the journal beside the jobs file until the next
// save of an edit takes them in. A killed append leaves a torn last line; a record
// read again after that save changes nothing.
TEST(JobsFile, TheUnitJournalIsReadWithTheFileAndTakenInByTheNextSave) {
  JobsProject t;
  PluginJob run = t.StoredJob("01RUN", "running", 3);
  PluginJob done = t.StoredJob("01DONE", "completed", 1);
  t.WriteJobs({run, done});
  auto line = [](std::string job, int64_t unit, std::string status, std::vector<std::string> paths, int64_t completed) {
    JobUnitRecord rec{std::move(job), unit, std::move(status), std::move(paths), {}, completed, base::Time::Now()};
    auto text = json::Encode(rec);
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  };
  const std::string unit0 = line("01RUN", 0, "done", {"out/a.txt"}, 1);
  const std::string unit1 = line("01RUN", 1, "done", {"out/b.txt"}, 2);
  t.p.dir.Write(".zevarizov/plugins/jobs-units.journal",
                "\n" + unit0 + "\n\n" + unit0 + "\n" + line("01GONE", 0, "done", {}, 1) + "\n" +
                    line("01DONE", 0, "failed", {}, 1) + "\n{not a record\n" + unit1.substr(0, unit1.size() / 2));

  auto loaded = loadJobsFile(t.p.dir.Path());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_EQ(loaded->Jobs.size(), 2u);
  const PluginJob& r = loaded->Jobs[0];
  EXPECT_EQ(r.Progress.Stage, "unit");
  EXPECT_EQ(r.Progress.Completed, 1);
  EXPECT_EQ(r.Units[0].Status, "done");
  EXPECT_EQ(r.Units[0].CommittedPaths, std::vector<std::string>{"out/a.txt"});
  EXPECT_EQ(r.Units[1].Status, "pending");
  EXPECT_EQ(loaded->Jobs[1].Units[0].Status, "pending");
  EXPECT_EQ(loaded->Jobs[1].State, "completed");

  // An append after the torn line is read on a line of its own.
  {
    base::MutexLock lock(t.host->Mutex());
    JobUnitRecord rec{"01RUN", 1, "done", {"out/b.txt"}, {}, 2, base::Time::Now()};
    auto recorded = recordJobUnitLocked(jobsStoreOf(*t.host), rec, true);
    ASSERT_TRUE(recorded) << recorded.error().Message();
    EXPECT_TRUE(*recorded);
  }
  loaded = loadJobsFile(t.p.dir.Path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Jobs[0].Units[1].Status, "done");
  EXPECT_EQ(loaded->Jobs[0].Progress.Completed, 2);

  // Another process's edit takes the journal into the file and empties it.
  ASSERT_TRUE(PluginJobCancel(t.Open().get(), Bg(), "01RUN"));
  auto journal = base::ReadFileLimited(JobsJournalPath(t.p.dir.Path()), 1 << 20);
  ASSERT_TRUE(journal);
  EXPECT_EQ(*journal, "");
  auto saved = loadJobsFile(t.p.dir.Path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Jobs[0].State, "cancelled");
  EXPECT_EQ(saved->Jobs[0].Units[0].CommittedPaths, std::vector<std::string>{"out/a.txt"});
  EXPECT_EQ(saved->Jobs[0].Units[1].CommittedPaths, std::vector<std::string>{"out/b.txt"});
  EXPECT_EQ(saved->Jobs[0].Units[2].Status, "pending");

  // This host's copy is stale now: it reads the file afresh and records nothing for
  // the cancelled job.
  {
    base::MutexLock lock(t.host->Mutex());
    JobUnitRecord rec{"01RUN", 2, "done", {}, {}, 3, base::Time::Now()};
    auto recorded = recordJobUnitLocked(jobsStoreOf(*t.host), rec, true);
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(*recorded);
  }
  journal = base::ReadFileLimited(JobsJournalPath(t.p.dir.Path()), 1 << 20);
  ASSERT_TRUE(journal);
  EXPECT_EQ(*journal, "");
}

}  // namespace
}  // namespace zar::plugins::jobstest
