// The plugin job and capability routes through a real server on a loopback port over a
// real engine whose enabled plugin comes from a real guest release: a submission takes
// its digests from the registry and the file index, the runner the routes start carries
// it to the end while clients poll its events, and refusals arrive as plugin problems
// that leave no job or selection behind.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "app/reads/project_reads.h"
#include "base/fsutil.h"
#include "plugin_project_server.h"
#include "users/users.h"
#include "plugins/contrib/capability_selector.h"
#include "plugins/jobs/store.h"

namespace zar::server::plugin_job_routes_test {
namespace {

using net::testing::Reply;

constexpr std::string_view kProblemType = "application/problem+json; charset=utf-8";
constexpr const char* kPlugin = "zar.test.jobs";
constexpr std::string_view kSubmit =
    R"({"plugin_id":"zar.test.jobs","kind":"noop","source_path":"a.txt","unit_count":3})";

std::string member(const std::string& body, std::string_view path) { return testing::JSONMember(body, path); }

void expectProblem(const Reply& r, int status, std::string_view code, std::string_view detail = {}) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.Header("content-type"), kProblemType) << r.body;
  EXPECT_EQ(member(r.body, "code"), code) << r.body;
  if (!detail.empty()) {
    EXPECT_EQ(member(r.body, "detail"), detail) << r.body;
  }
}

class PluginJobRoutes : public testing::PluginProjectServer {
 protected:
  void SetUp() override {
    rel_ = proj_.Add(kPlugin, plugins::runtimetest::Guest("echo"), [](zar::testing::PluginPackage& pkg) {
      pkg.Manifest += "\n[[requests]]\ncapability = \"plugin.progress\"\n";
    });
    proj_.Entry(kPlugin).Grants->Grants.push_back(plugins::RegistryGrant{"plugin.progress", {}});
    proj_.Save();
    proj_.dir.Write("a.txt", "alpha");
  }
  void Serve(const std::string& config = "") { PluginProjectServer::Serve(config, /*scan=*/true); }
  size_t StoredJobs() {
    auto f = plugins::jobs::loadJobsFile(proj_.dir.Path());
    return f ? f->Jobs.size() : 0;
  }

  plugins::runtimetest::Release rel_;
};

TEST_F(PluginJobRoutes, SubmitTakesTheDigestsAndPollingReachesDone) {
  Serve();
  Reply sub = Do("POST", "/api/v1/plugin-jobs", std::string(kSubmit));
  ASSERT_EQ(sub.status, 200) << sub.body;
  EXPECT_EQ(sub.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_TRUE(sub.body.starts_with(R"({"schema":"zar.plugin.http.plugins-job-submit/v1","job":{)")) << sub.body;
  EXPECT_EQ(member(sub.body, "job.content_digest"), rel_.Digest);
  auto rec = eng_->Reads().File(base::Context::Background(), "a.txt");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(member(sub.body, "job.source_sha256"), rec->Hash);
  const std::string id = member(sub.body, "job.id");

  // Polled as a client would, passing back each cursor, until the job is done and its
  // terminal event (which follows the saved state) has come.
  int64_t after = 0;
  bool done = false, terminal = false;
  std::string last;
  for (int i = 0; i < 3000 && !(done && terminal); ++i) {
    Reply ev = Do("GET", "/api/v1/plugin-jobs/" + id + "/events?after=" + std::to_string(after));
    ASSERT_EQ(ev.status, 200) << ev.body;
    EXPECT_EQ(member(ev.body, "schema"), "zar.plugin.http.plugins-job-events/v1");
    after = std::stoll(member(ev.body, "after"));
    done = member(ev.body, "done") == "true";
    terminal = terminal || ev.body.find(R"("kind":"terminal")") != std::string::npos;
    last = ev.body;
    if (!(done && terminal)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done && terminal) << last;
  EXPECT_EQ(member(last, "job.state"), "completed");
  // A poll with nothing new: no events, the cursor unchanged.
  Reply idle = Do("GET", "/api/v1/plugin-jobs/" + id + "/events?after=" + std::to_string(after));
  EXPECT_EQ(member(idle.body, "events"), "[]");
  EXPECT_EQ(member(idle.body, "after"), std::to_string(after));
  // A malformed or negative cursor reads as 0: the whole history again.
  for (const char* bad : {"abc", "-5"}) {
    Reply from0 = Do("GET", "/api/v1/plugin-jobs/" + id + "/events?after=" + bad);
    EXPECT_EQ(member(from0.body, "events"), member(Do("GET", "/api/v1/plugin-jobs/" + id + "/events").body, "events"))
        << bad;
    EXPECT_NE(member(from0.body, "events"), "[]") << bad;
  }

  Reply status = Do("GET", "/api/v1/plugin-jobs/%20" + id + "%20");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(member(status.body, "schema"), "zar.plugin.http.plugins-job/v1");
  Reply cancel = Do("POST", "/api/v1/plugin-jobs/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(member(cancel.body, "job.state"), "completed");
  Reply list = Do("GET", "/api/v1/plugin-jobs?plugin_id=zar.test.jobs");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.body.starts_with(R"({"schema":"zar.plugin.http.plugins-jobs/v1","jobs":[{)")) << list.body;
  EXPECT_EQ(member(Do("GET", "/api/v1/plugin-jobs?plugin_id=other").body, "jobs"), "[]");
}

TEST_F(PluginJobRoutes, RefusalsAnswerProblemsAndQueueNothing) {
  Serve();
  struct Case {
    std::string method, target, body;
    int status;
    std::string code, detail;
  } cases[] = {
      {"GET", "/api/v1/plugin-jobs/%20%20", "", 400, "plugin.invalid_input", "job_id is required"},
      {"GET", "/api/v1/plugin-jobs/%20/events", "", 400, "plugin.invalid_input", "job_id is required"},
      {"POST", "/api/v1/plugin-jobs/%20/cancel", "", 400, "plugin.invalid_input", "job_id is required"},
      {"GET", "/api/v1/plugin-jobs/job-none", "", 404, "plugin.not_found", "job not found"},
      {"POST", "/api/v1/plugin-jobs", R"({"plugin_id":"zar.test.jobs","kind":"noop","source_path":"a.txt",)"
                                      R"("unit_count":3,"extra":1})", 400, "plugin.invalid_input", ""},
      {"POST", "/api/v1/plugin-jobs", "", 400, "plugin.invalid_input", ""},
      {"POST", "/api/v1/plugin-jobs", R"({"plugin_id":"  ","kind":"noop"})", 400, "plugin.invalid_input",
       "plugin_id is required"},
      {"POST", "/api/v1/plugin-jobs", R"({"plugin_id":"zar.none","kind":"noop","source_path":"a.txt",)"
                                      R"("unit_count":1})", 404, "plugin.not_found", ""},
      {"POST", "/api/v1/plugin-jobs", R"({"plugin_id":"zar.test.jobs","kind":"noop","source_path":"gone.txt",)"
                                      R"("unit_count":1})", 404, "plugin.not_found", "file not found: @home/gone.txt"},
      {"POST", "/api/v1/plugin-jobs", R"({"plugin_id":"zar.test.jobs","kind":"noop","unit_count":1})", 400,
       "plugin.invalid_input", "plugin_id, content_digest, kind, source_path, and source_sha256 are required"},
      {"POST", "/api/v1/plugin-jobs", R"({"plugin_id":"zar.test.jobs","kind":"noop","source_path":"a.txt",)"
                                      R"("unit_count":0})", 400, "plugin.invalid_input", ""},
      {"GET", "/api/v1/plugin-capabilities?slot=files.preview", "", 400, "plugin.invalid_input",
       "slot and path query parameters are required"},
      {"GET", "/api/v1/plugin-capabilities?slot=nope&path=a.txt", "", 400, "plugin.invalid_input",
       "unknown capability slot"},
      {"PUT", "/api/v1/plugin-capabilities/selection", R"({"slot":"files.preview"})", 400, "plugin.invalid_input",
       "slot, accept_key, and plugin_id are required"},
      {"PUT", "/api/v1/plugin-capabilities/selection", R"({"slot":"files.preview","more":1})", 400,
       "plugin.invalid_input", ""},
      {"PUT", "/api/v1/plugin-capabilities/selection",
       R"({"slot":"files.preview","accept_key":"ext:txt","plugin_id":"zar.test.jobs"})", 404, "plugin.not_found",
       "plugin does not offer the slot and accept rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    expectProblem(Do(c.method, c.target, c.body), c.status, c.code, c.detail);
  }
  EXPECT_EQ(StoredJobs(), 0u);
  EXPECT_FALSE(base::Exists(plugins::contrib::capabilitySelectorPath(proj_.dir.Path())));

  Reply foreign = Do("POST", "/api/v1/plugin-jobs", std::string(kSubmit), "Origin: http://evil\r\n");
  expectProblem(foreign, 403, "plugin.csrf_invalid");
  EXPECT_EQ(StoredJobs(), 0u);
}

TEST_F(PluginJobRoutes, CommittingJobsNeedAWritableServer) {
  Serve("[server]\nreadOnly = true\n");
  const std::string commit =
      R"({"plugin_id":"zar.test.jobs","kind":"noop-commit","source_path":"a.txt","unit_count":1,)"
      R"("params":{"commit":{"artifacts":[{"path":"out/a.txt","unit_index":0}]}}})";
  expectProblem(Do("POST", "/api/v1/plugin-jobs", commit), 403, "plugin.read_only_mode", "server is read-only");
  expectProblem(Do("POST", "/api/v1/plugin-jobs",
                   R"({"plugin_id":"zar.test.jobs","kind":"containers.extract-all","source_path":"a.txt",)"
                   R"("unit_count":1})"),
                403, "plugin.read_only_mode", "server is read-only");
  EXPECT_EQ(StoredJobs(), 0u);
  // A job that only runs plugin code is still the caller's to start.
  Reply plain = Do("POST", "/api/v1/plugin-jobs", std::string(kSubmit));
  EXPECT_EQ(plain.status, 200) << plain.body;
}

TEST_F(PluginJobRoutes, CommittingJobsNeedTheWriteCapability) {
  users::File f;
  ASSERT_TRUE(f.Add(users::User{.Name = "runner", .Hash = *users::HashPassword("pw"), .Allow = {"read", "plugins.run"}}));
  ASSERT_TRUE(users::Save(proj_.dir.Path(), f));
  Serve();
  Reply login = Do("POST", "/api/v1/login", R"({"name":"runner","password":"pw"})");
  ASSERT_EQ(login.status, 204) << login.body;
  std::string cookie = login.Header("set-cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_FALSE(cookie.empty());
  const std::string session = "Cookie: " + cookie + "\r\n";
  const std::string commit =
      R"({"plugin_id":"zar.test.jobs","kind":"noop-commit","source_path":"a.txt","unit_count":1,)"
      R"("params":{"commit":{"artifacts":[{"path":"out/a.txt","unit_index":0}]}}})";
  expectProblem(Do("POST", "/api/v1/plugin-jobs", commit, session), 403, "plugin.forbidden",
                "missing capability write");
  EXPECT_EQ(StoredJobs(), 0u);
  expectProblem(Do("POST", "/api/v1/plugin-jobs", std::string(kSubmit)), 401, "plugin.unauthorized", "sign in");
  Reply plain = Do("POST", "/api/v1/plugin-jobs", std::string(kSubmit), session);
  EXPECT_EQ(plain.status, 200) << plain.body;
}

// A job that writes asks the same of its client whether the client sent it to the jobs
// route or an action's answer asked for it: a writable server and the write capability,
// checked before anything is queued.
TEST_F(PluginJobRoutes, ACommittingJobAskedForByAnActionNeedsWhatTheJobsRouteNeeds) {
  constexpr const char* kJobReq = "zar.test.jobreq";
  struct WorkerExe {
    WorkerExe() { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
    ~WorkerExe() { ::unsetenv("ZAR_WORKER_EXE"); }
  } worker_exe;
  proj_.Add(kJobReq, plugins::runtimetest::Guest("jobreq"), [](zar::testing::PluginPackage& pkg) {
    pkg.Manifest += "\n[[requests]]\ncapability = \"project.files.write\"\n"
                    "\n[[contributions.actions]]\nid = \"commit\"\nentrypoint = \"commit\"\n"
                    "input_schema = \"schemas/in.json\"\noutput_schema = \"schemas/out.json\"\n";
    pkg.Members.push_back({"schemas/in.json", R"({"type":"object"})"});
    pkg.Members.push_back({"schemas/out.json", R"({"type":"object"})"});
  });
  proj_.Entry(kJobReq).Grants->Grants.push_back(plugins::RegistryGrant{"project.files.write", {}});
  proj_.Save();
  users::File f;
  ASSERT_TRUE(f.Add(users::User{.Name = "runner", .Hash = *users::HashPassword("pw"), .Allow = {"read", "plugins.run"}}));
  ASSERT_TRUE(f.Add(users::User{
      .Name = "writer", .Hash = *users::HashPassword("pw"), .Allow = {"read", "write", "plugins.run"}}));
  ASSERT_TRUE(users::Save(proj_.dir.Path(), f));

  const std::string by_route =
      R"({"plugin_id":"zar.test.jobreq","kind":"noop-commit","source_path":"a.txt","unit_count":1,)"
      R"("params":{"commit":{"artifacts":[{"path":"out/r.txt","unit_index":0}]}}})";
  struct Case {
    bool read_only;
    std::string user;
    int status;
    std::string code;
  } cases[] = {
      {false, "runner", 403, "plugin.forbidden"},
      {false, "writer", 200, ""},
      {true, "runner", 403, "plugin.read_only_mode"},
      {true, "writer", 403, "plugin.read_only_mode"},
  };
  std::optional<bool> serving;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + (c.read_only ? " read-only" : ""));
    if (serving != c.read_only) {
      server_.reset();
      if (eng_) {
        ASSERT_TRUE(eng_->Close());
      }
      server_.emplace();
      Serve(c.read_only ? "[server]\nreadOnly = true\n" : "");
      serving = c.read_only;
    }
    Reply login = Do("POST", "/api/v1/login", R"({"name":")" + c.user + R"(","password":"pw"})");
    ASSERT_EQ(login.status, 204) << login.body;
    std::string cookie = login.Header("set-cookie");
    const std::string session = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
    for (const auto& [target, body] : {std::pair<std::string, std::string>{"/api/v1/plugin-jobs", by_route},
                                       {"/api/v1/plugins/zar.test.jobreq/actions/commit", R"({"input":{}})"}}) {
      SCOPED_TRACE(target);
      const size_t before = StoredJobs();
      Reply r = Do("POST", target, body, session);
      if (c.status == 200) {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_GT(StoredJobs(), before);
        continue;
      }
      expectProblem(r, c.status, c.code,
                    c.read_only ? "server is read-only" : "missing capability write");
      EXPECT_EQ(StoredJobs(), before);
    }
  }
}

// A container no provider reads and a source the index does not hold are the client's
// to mend: told as such on both roads, and no job is made.
TEST_F(PluginJobRoutes, AnExtractionNoProviderReadsIsAClientError) {
  constexpr const char* kJobReq = "zar.test.jobreq";
  struct WorkerExe {
    WorkerExe() { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
    ~WorkerExe() { ::unsetenv("ZAR_WORKER_EXE"); }
  } worker_exe;
  proj_.Add(kJobReq, plugins::runtimetest::Guest("jobreq"), [](zar::testing::PluginPackage& pkg) {
    pkg.Manifest += "\n[[requests]]\ncapability = \"project.files.write\"\n"
                    "\n[[contributions.actions]]\nid = \"extract\"\nentrypoint = \"extract\"\n"
                    "input_schema = \"schemas/in.json\"\noutput_schema = \"schemas/out.json\"\n";
    pkg.Members.push_back({"schemas/in.json", R"({"type":"object"})"});
    pkg.Members.push_back({"schemas/out.json", R"({"type":"object"})"});
  });
  proj_.Entry(kJobReq).Grants->Grants.push_back(plugins::RegistryGrant{"project.files.write", {}});
  proj_.Save();
  proj_.dir.Write("src/inner.txt", "inside");
  const std::string dir = proj_.dir.Path();
  ASSERT_EQ(std::system(("cd '" + dir + "' && python3 -c \"import zipfile; z=zipfile.ZipFile('bundle.zip','w'); "
                         "z.write('src/inner.txt'); z.close()\" && tar cf bundle.tar src/inner.txt")
                            .c_str()),
            0);
  Serve();
  proj_.dir.Write("late.zip", "not scanned yet");

  for (const char* source : {"bundle.zip", "bundle.tar"}) {
    SCOPED_TRACE(source);
    const std::string hash = eng_->Reads().File(base::Context::Background(), source).value().Hash;
    const std::string job = R"({"plugin_id":"zar.test.jobreq","kind":"containers.extract-all","source_path":")" +
                            std::string(source) + R"(","unit_count":0})";
    expectProblem(Do("POST", "/api/v1/plugin-jobs", job), 422, "plugin.unsupported", "unsupported executable format");
    const std::string input =
        R"({"input":{"path":")" + std::string(source) + R"(","source_sha256":")" + hash + R"("}})";
    expectProblem(Do("POST", "/api/v1/plugins/zar.test.jobreq/actions/extract", input), 422, "plugin.unsupported",
                  "unsupported executable format");
  }
  expectProblem(Do("POST", "/api/v1/plugin-jobs",
                   R"({"plugin_id":"zar.test.jobreq","kind":"containers.extract-all","source_path":"late.zip",)"
                   R"("unit_count":0})"),
                404, "plugin.not_found", "file not found: @home/late.zip");
  EXPECT_EQ(StoredJobs(), 0u);
}

TEST_F(PluginJobRoutes, ClosingEngineRefusesSubmissionsOnly) {
  Serve();
  Reply first = Do("POST", "/api/v1/plugin-jobs", std::string(kSubmit));
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(eng_->Close());
  expectProblem(Do("POST", "/api/v1/plugin-jobs", std::string(kSubmit)), 500, "plugin.internal", "internal error");
  const std::string id = member(first.body, "job.id");
  EXPECT_EQ(Do("GET", "/api/v1/plugin-jobs").status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/plugin-jobs/" + id).status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/plugin-jobs/" + id + "/events").status, 200);
  EXPECT_EQ(Do("POST", "/api/v1/plugin-jobs/" + id + "/cancel").status, 200);
  EXPECT_EQ(StoredJobs(), 1u);
}

TEST_F(PluginJobRoutes, ASelectionFillsTheSlotForTheFile) {
  proj_.Add("zar.test.offer", "", [](zar::testing::PluginPackage& p) {
    p.Manifest += "\n[[contributions.offers]]\nid = \"o\"\nslot = \"demo.slot\"\n"
                  "accept = { extensions = [\".txt\"] }\n";
  });
  Serve();
  Reply before = Do("GET", "/api/v1/plugin-capabilities?slot=demo.slot&path=a.txt");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_TRUE(before.body.starts_with(R"({"schema":"zar.plugin.http.plugin-capabilities-lookup/v1","lookup":{)"))
      << before.body;
  const std::string key = member(before.body, "lookup.accept_key");
  EXPECT_EQ(key, "ext:.txt");

  Reply chosen = Do("PUT", "/api/v1/plugin-capabilities/selection",
                    R"({"slot":"demo.slot","accept_key":")" + key + R"(","plugin_id":"zar.test.offer"})");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(member(chosen.body, "schema"), "zar.plugin.http.plugin-capabilities-select/v1");
  EXPECT_EQ(member(chosen.body, "lookup.filled"), "true");
  EXPECT_EQ(member(chosen.body, "lookup.selected_plugin_id"), "zar.test.offer");
  EXPECT_EQ(member(chosen.body, "lookup.occupants"), "[]");

  Reply after = Do("GET", "/api/v1/plugin-capabilities?slot=demo.slot&path=a.txt");
  EXPECT_EQ(member(after.body, "lookup.filled"), "true") << after.body;
  EXPECT_EQ(member(after.body, "lookup.selected_plugin_id"), "zar.test.offer");
}

TEST_F(PluginJobRoutes, JobRoutesAreGoneWithPluginsSwitchedOff) {
  Serve("[features]\nplugins = false\n");
  Reply off = Do("GET", "/api/v1/plugin-jobs");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "404 page not found\n");
}

}  // namespace
}  // namespace zar::server::plugin_job_routes_test
