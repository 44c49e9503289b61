// The "containers.extract-all" kind: choosing entries and destinations, the tally in the
// params, submissions completed by inspection, and jobs worked by the runner over
// stand-in extraction and inspection backends (the engine's executable previews are not
// here) that write real files into the project.
#include "plugins/jobs/extract_all.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "executable/manifest.h"
#include "jobs_fixture.h"
#include "plugins/jobs/events.h"
#include "../support/tempdir.h"

namespace zar::plugins::jobs {
namespace extract_all_test {
namespace {

using jobstest::Eventually;
using jobstest::JobsProject;
using runtimetest::ExpectIssue;
using zar::testing::Bg;
using namespace std::chrono_literals;

executable::Entry entry(std::string id, std::string name, std::string kind = "file", bool extractable = true) {
  executable::Entry e;
  e.ID = std::move(id);
  e.Name = std::move(name);
  e.Kind = std::move(kind);
  if (extractable) e.Actions.push_back(executable::Action{"extract", {"raw", "png"}, {}});
  return e;
}

// Inspection of the one packaged program: the manifest a test sets, or its error.
struct StandInInspect : JobInspectBackend {
  executable::Manifest manifest;
  std::atomic<int> calls{0};
  Result<executable::Manifest> InspectExecutable(const base::Context&, std::string_view) override {
    ++calls;
    return manifest;
  }
};

// Extraction as the engine's would do it: a new file (folders made) holding the entry id
// and representation, "skipped" over an existing one, "failed" for the entry "bad".
struct StandInExtract : JobExtractBackend {
  std::string root;
  std::mutex mu;
  std::vector<ExtractJobUnitRequest> seen;
  Result<ExtractJobUnitResult> ExtractJobUnit(const base::Context&, const ExtractJobUnitRequest& req) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    if (req.EntryID == "bad") return ExtractJobUnitResult{"", false, true, "entry is damaged"};
    const std::string abs = base::Join(root, req.Dest);
    if (base::Lstat(abs)) return ExtractJobUnitResult{req.Dest, true, false, ""};
    EXPECT_TRUE(base::MkdirAll(base::Split(abs).first, 0755));
    zar::testing::WriteFile(abs, req.EntryID + " as " + req.Representation);
    return ExtractJobUnitResult{"@home/" + req.Dest, false, false, ""};
  }
};

struct ExtractProject {
  JobsProject t;
  std::shared_ptr<StandInInspect> inspect = std::make_shared<StandInInspect>();
  std::shared_ptr<StandInExtract> extract = std::make_shared<StandInExtract>();
  explicit ExtractProject(std::vector<std::string> grants = {"plugin.progress", "plugin.log", "project.files.write"})
      : t(std::move(grants)) {
    extract->root = t.p.dir.Path();
    t.host->SetJobInspectBackend(inspect);
    t.host->SetJobExtractBackend(extract);
    inspect->manifest.Source.SHA256 = jobstest::kSource;
  }
  ~ExtractProject() { StopJobRunner(t.host.get()); }
  PluginJobSubmitRequest Request(std::string params = {}, int64_t units = 0) const {
    PluginJobSubmitRequest r = t.Request(units, std::string(kExtractAllKind));
    r.Params = std::move(params);
    return r;
  }
  PluginJob Run(PluginJobSubmitRequest r) {
    StartJobRunner(t.host.get(), Bg());
    PluginJob job = t.Submit(std::move(r));
    EXPECT_TRUE(Eventually([&] { return jobTerminal(t.Status(job.ID).State); }));
    WaitJobsIdle(t.host.get(), 10000ms);
    return t.Status(job.ID);
  }
  std::vector<JobEvent> Logs(const std::string& id) {
    auto w = PluginJobWatch(t.host.get(), Bg(), id, 0);
    EXPECT_TRUE(w) << w.error().Message();
    std::vector<JobEvent> out;
    if (w) {
      for (const JobEvent& e : w->Events) {
        if (e.Kind == "log") out.push_back(e);
      }
    }
    return out;
  }
  std::string File(const std::string& rel) const { return zar::testing::ReadFile(t.p.dir.Path(rel)); }
};

std::vector<std::string> statuses(const PluginJob& job) {
  std::vector<std::string> out;
  for (const JobUnit& u : job.Units) out.push_back(u.Status);
  return out;
}

std::vector<std::string> messages(const std::vector<JobEvent>& logs) {
  std::vector<std::string> out;
  for (const JobEvent& e : logs) out.push_back(e.Message);
  return out;
}

TEST(ExtractAllEntries, DestinationsAndTheEntriesChosenFromAManifest) {
  struct Case {
    std::string dir, name, want;
  };
  for (const Case& c : std::vector<Case>{{"out/", "a.txt", "out/a.txt"},
                                         {"out//", "/sub//b.bin/", "out/sub/b.bin"},
                                         {"out", "///", "out"},
                                         {"out", "x/../y:z?.txt", "out/x/extracted/y_z_.txt"},
                                         {"out", "con.txt", "out/_con.txt"},
                                         {"out", "name...", "out/name"}}) {
    EXPECT_EQ(ContainerEntryExtractDest(c.dir, c.name), c.want) << c.name;
  }

  executable::Manifest m;
  m.Entries = {entry("d", "docs", "folder"),
               entry("i", "icon.png", "icon"),
               entry("n", "README.INFO"),
               entry("none", "plain.txt", "file", false),
               entry("a", "a.txt"),
               entry("b", "sub/b.bin")};
  executable::Entry typed = entry("t", "tree");
  typed.Type = "directory";
  m.Entries.push_back(typed);
  executable::Entry trailing = entry("l", "last.bin", "file", false);
  trailing.Actions = {executable::Action{"extract", {}, {}}, executable::Action{"extract", {"second"}, {}}};
  m.Entries.push_back(trailing);
  std::vector<ExtractAllEntry> got = ExtractAllEntriesFromManifest("out", m);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, "a");
  EXPECT_EQ(got[0].Representation, "raw");
  EXPECT_EQ(got[1].Dest, "out/sub/b.bin");
  EXPECT_EQ(got[2].Representation, "second");  // the first extract action listing one

  // Colliding destinations get numbered names that no entry has; the first keeps its own.
  std::vector<ExtractAllEntry> same = {{"1", "a.txt", "raw", "out/a.txt"},
                                       {"2", "a.txt", "raw", "out/a.txt"},
                                       {"3", "a (2).txt", "raw", "out/a (2).txt"},
                                       {"4", ".rc", "raw", "out/.rc"},
                                       {"5", ".rc", "raw", "out/.rc"},
                                       {"6", "a.txt", "raw", "out/a.txt"}};
  uniqueExtractAllDests(same);
  std::vector<std::string> dests;
  for (const auto& e : same) dests.push_back(e.Dest);
  EXPECT_EQ(dests, (std::vector<std::string>{"out/a.txt", "out/a (3).txt", "out/a (2).txt", "out/.rc",
                                             "out/.rc (2)", "out/a (4).txt"}));
}

TEST(ExtractAllParamsDoc, ParsingAndTheTally) {
  auto written = marshalExtractAllJobParams("out", "sha256:x", {{"e1", "a.txt", "raw", "out/a.txt"}});
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, R"({"dest_dir":"out","entries":[{"id":"e1","name":"a.txt","representation":"raw",)"
                      R"("dest":"out/a.txt"}],"source_sha256":"sha256:x","tally":{"failed":0,"skipped":0,"wrote":0}})");
  EXPECT_TRUE(extractAllParamsHasEntries(*written));
  EXPECT_FALSE(extractAllParamsHasEntries(R"({"dest_dir":"out","entries":[]})"));

  struct Bad {
    std::string params, error;
  };
  for (const Bad& b : std::vector<Bad>{{"", "extract-all params required"},
                                       {"[1]", "extract-all params invalid: "},
                                       {R"({"dest_dir":" ","entries":[{"id":"a"}]})", "extract-all dest_dir required"},
                                       {R"({"dest_dir":"out"})", "extract-all entries required"}}) {
    auto got = parseExtractAllParams(b.params);
    ASSERT_FALSE(got) << b.params;
    EXPECT_EQ(got.error().Message().rfind(b.error, 0), 0u) << got.error().Message();
  }

  // The merge keeps unknown members, sorts every level and truncates a stored number.
  std::string merged = mergeExtractAllTally(
      R"({"zeta":{"b":1,"a":2.50},"entries":[{"name":"n","id":"i"}],"tally":{"wrote":2.9,"skipped":"x"}})", 1, 0, 0);
  EXPECT_EQ(merged, R"({"entries":[{"id":"i","name":"n"}],"tally":{"failed":0,"skipped":0,"wrote":3},)"
                    R"("zeta":{"a":2.5,"b":1}})");
  EXPECT_EQ(mergeExtractAllTally("not json", 0, 0, 1), R"({"tally":{"failed":1,"skipped":0,"wrote":0}})");
  ExtractAllTally tally = readExtractAllTally(R"({"tally":{"failed":1,"skipped":2,"wrote":3}})");
  EXPECT_EQ(extractAllTerminalLog(tally), "extract-all done: wrote 3, skipped 2, failed 1");
  EXPECT_EQ(readExtractAllTally("{").Wrote, 0);
  const ExtractAllEntry unnamed{"i", "  ", "raw", " out/x "};
  EXPECT_EQ(entryNameForLog(unnamed), "out/x");
}

const std::string kSharedDest =
    R"({"dest_dir":"out","entries":[{"id":"e1","name":"a.txt","representation":"raw","dest":"out/a.txt"},)"
    R"({"id":"e2","name":"b.txt","representation":"raw","dest":"out/b.txt"},)"
    R"({"id":"e3","name":"b.txt","representation":"png","dest":"out/b.txt"}]})";

TEST(ExtractAllJobs, StoredEntriesSharingADestinationSkipTheLaterOne) {
  ExtractProject e;
  PluginJob done = e.Run(e.Request(kSharedDest, 3));
  EXPECT_EQ(e.inspect->calls, 0);  // entries given: not inspected
  ASSERT_EQ(done.State, "completed") << done.Error;
  EXPECT_EQ(statuses(done), (std::vector<std::string>{"done", "done", "skipped"}));
  EXPECT_EQ(done.Units[0].CommittedPaths, std::vector<std::string>{"@home/out/a.txt"});
  EXPECT_TRUE(done.Units[2].CommittedPaths.empty());
  EXPECT_NE(done.Params.Text().find(R"("tally":{"failed":0,"skipped":1,"wrote":2})"), std::string::npos)
      << done.Params.Text();
  EXPECT_EQ(e.File("out/b.txt"), "e2 as raw");
  // The units pass the job's own source, not anything of the params.
  EXPECT_EQ(e.extract->seen[0].SourcePath, "docs/a.bin");
  EXPECT_EQ(e.extract->seen[0].SourceSHA256, jobstest::kSource);
  EXPECT_EQ(messages(e.Logs(done.ID)),
            (std::vector<std::string>{"job running", "wrote a.txt", "wrote b.txt", "skipped out/b.txt (exists)",
                                      "extract-all done: wrote 2, skipped 1, failed 0", "job completed"}));
}

TEST(ExtractAllJobs, InspectedEntriesGetDistinctDestinationsBesideTheSource) {
  ExtractProject e;
  e.inspect->manifest.Entries = {entry("e1", "a.txt"), entry("e2", "b.txt"), entry("e3", "b.txt"),
                                 entry("dir", "folder", "folder")};
  PluginJob done = e.Run(e.Request(R"({"other":true})"));
  ASSERT_EQ(done.State, "completed") << done.Error;
  EXPECT_EQ(done.Progress.Total, 3);
  EXPECT_EQ(statuses(done), (std::vector<std::string>{"done", "done", "done"}));
  // No dest_dir anywhere: the folder beside docs/a.bin; the old params are gone.
  EXPECT_EQ(e.File("docs/a_files/b.txt"), "e2 as raw");
  EXPECT_EQ(e.File("docs/a_files/b (2).txt"), "e3 as raw");
  EXPECT_EQ(done.Params.Text().find("other"), std::string::npos) << done.Params.Text();
  EXPECT_NE(done.Params.Text().find(R"("dest_dir":"docs/a_files")"), std::string::npos);
  auto logs = messages(e.Logs(done.ID));
  EXPECT_NE(std::find(logs.begin(), logs.end(), "extract-all done: wrote 3, skipped 0, failed 0"), logs.end());

  // Run again into the same folder (a resumed job meets its own files the same way):
  // every entry finds its file present.
  PluginJob again = e.Run(e.Request(R"({"dest_dir":" docs/a_files "})"));
  EXPECT_EQ(again.State, "completed");
  EXPECT_EQ(statuses(again), (std::vector<std::string>{"skipped", "skipped", "skipped"}));
  EXPECT_EQ(e.File("docs/a_files/b (2).txt"), "e3 as raw");
}

TEST(ExtractAllJobs, AFailedEntryAndAUnitPastTheList) {
  ExtractProject e;
  std::string params = kSharedDest;
  params.replace(params.find(R"("id":"e2")"), 9, R"("id":"bad")");
  PluginJob failed_entry = e.Run(e.Request(params, 3));
  EXPECT_EQ(failed_entry.State, "complete_with_errors");
  EXPECT_EQ(statuses(failed_entry), (std::vector<std::string>{"done", "failed", "done"}));
  EXPECT_EQ(failed_entry.Units[1].Error, "entry is damaged");
  bool warned = false;
  for (const JobEvent& ev : e.Logs(failed_entry.ID)) {
    if (ev.Message == "failed b.txt: entry is damaged") warned = ev.Level == "warn";
  }
  EXPECT_TRUE(warned);
  auto logs = messages(e.Logs(failed_entry.ID));
  EXPECT_NE(std::find(logs.begin(), logs.end(), "extract-all done: wrote 2, skipped 0, failed 1"), logs.end());

  ExtractProject f;
  PluginJob past = f.Run(f.Request(kSharedDest, 4));
  EXPECT_EQ(past.State, "failed");
  EXPECT_EQ(past.Error, "extract-all unit 3 out of range");
  EXPECT_EQ(past.Units[3].Status, "running");  // the job says why
}

TEST(ExtractAllJobs, SubmissionRefusals) {
  ExtractProject e;
  // The manifest speaks of another revision of the source.
  e.inspect->manifest.Entries = {entry("e1", "a.txt")};
  e.inspect->manifest.Source.SHA256 = "sha256:" + std::string(64, 'b');
  ExpectIssue(PluginJobSubmit(e.t.host.get(), Bg(), e.Request()), "plugin.invalid_input",
              "source_sha256 does not match inspect manifest");
  // A manifest without a digest is taken whatever the request's; one with nothing to
  // extract is not.
  e.inspect->manifest.Source.SHA256.clear();
  e.inspect->manifest.Entries = {entry("d", "docs", "folder")};
  ExpectIssue(PluginJobSubmit(e.t.host.get(), Bg(), e.Request()), "plugin.invalid_input",
              "no extractable entries in inspect manifest");
  // Entries but no unit: inspected all the same.
  e.inspect->manifest.Entries = {entry("e1", "a.txt")};
  auto inspected = PluginJobSubmit(e.t.host.get(), Bg(), e.Request(kSharedDest, 0));
  ASSERT_TRUE(inspected) << inspected.error().Message();
  EXPECT_EQ(inspected->Progress.Total, 1);

  e.t.host->SetJobInspectBackend(nullptr);
  ExpectIssue(PluginJobSubmit(e.t.host.get(), Bg(), e.Request()), "plugin.precondition_failed",
              "job inspect backend not configured");
  auto jobs = PluginJobList(e.t.host.get(), Bg(), "");
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->size(), 1u);
}

TEST(ExtractAllJobs, WritingJobsNeedTheWriteGrant) {
  ExtractProject e({"plugin.progress", "plugin.log"});
  e.inspect->manifest.Entries = {entry("e1", "a.txt")};
  ExpectIssue(PluginJobSubmit(e.t.host.get(), Bg(), e.Request(kSharedDest, 3)), "plugin.capability_denied",
              "project.files.write is not granted");
  PluginJobSubmitRequest commit = e.t.Request(1, "noop-commit");
  commit.Params = R"({"commit":{"artifacts":[{"path":"out/a.txt","unit_index":0}]}})";
  ExpectIssue(PluginJobSubmit(e.t.host.get(), Bg(), commit), "plugin.capability_denied",
              "project.files.write is not granted");
  // A job that writes nothing needs no grant.
  EXPECT_TRUE(PluginJobSubmit(e.t.host.get(), Bg(), e.t.Request(1)));
  auto jobs = PluginJobList(e.t.host.get(), Bg(), "");
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->size(), 1u);
}

}  // namespace
}  // namespace extract_all_test
}  // namespace zar::plugins::jobs
