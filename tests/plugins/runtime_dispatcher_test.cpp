// The host-call dispatcher over a host loaded from a real registry: the request checks,
// the grant of exactly the calling release, the operation list of a scope, the fetch
// budget of one invocation and the answer builders; then the same answers as a real
// guest reads them through the built `zar plugin-worker`.
#include "plugins/runtime/dispatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/ids.h"
#include "base/json.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugincontract/schema/registry.h"
#include "plugins/host/host.h"
#include "plugins/hostapi/read_selection.h"
#include "plugins/runtime/capabilities.h"
#include "plugins/runtime/worker.h"
#include "../support/context.h"
#include "../support/tempdir.h"
#include "host_fixtures.h"

namespace zar::plugins::runtime {
namespace dispatcher_test {
namespace {

namespace pc = zar::plugincontract;
using hosttest::Entry;
using hosttest::FakeDigest;
using zar::testing::Bg;
using zar::testing::TempDir;

constexpr std::string_view kPlugin = "demo.one";

json::Value parsed(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string request(std::string_view capability, std::string_view operation, std::string_view input = "{}") {
  return R"({"schema":"zar.plugin.host.request/v1","callId":"CALL-1","capability":")" + std::string(capability) +
         R"(","operation":")" + std::string(operation) + R"(","input":)" + std::string(input) + "}";
}

RegistryGrant grant(std::string capability, std::string scope = {}) {
  RegistryGrant g{std::move(capability), {}};
  if (!scope.empty()) {
    json::Value doc = parsed(scope);
    for (const auto& [k, v] : doc.Members()) g.Scope[k] = v;
  }
  return g;
}

// demo.one with grants for release A.
std::shared_ptr<Host> grantedHost(const TempDir& dir) {
  RegistryPlugin p = Entry(std::string(kPlugin), FakeDigest('a'), FakeDigest('b'));
  p.Grants = RegistryGrants{FakeDigest('a'),
                            "",
                            {grant("plugin.state"), grant("project.media.page", R"({"operations":["page-count"]})"),
                             grant("http.client", R"({"hosts":["example.org"]})"), grant("browser.bridge"),
                             grant("project.files.create-output"),
                             grant("project.files.read-selected", R"({"extensions":[".txt"]})")}};
  RegistryFile reg = EmptyRegistry();
  reg.Plugins = {p};
  auto saved = saveRegistry(dir.Path(), reg);
  EXPECT_TRUE(saved.has_value()) << saved.error().Message();
  auto host = Host::Load(dir.Path());
  EXPECT_TRUE(host.has_value()) << host.error().Message();
  return host ? *host : nullptr;
}

struct Problem {
  std::string code, title, detail;
};

// The problem an answer carries; fails the test for a result or a malformed problem.
Problem problemOf(const Result<HostCallAnswer>& answer) {
  EXPECT_TRUE(answer) << answer.error().Message();
  if (!answer) return {};
  EXPECT_TRUE(answer->Problem) << answer->Body;
  json::Value doc = parsed(answer->Body);
  EXPECT_EQ(doc.Get("schema") ? doc.Get("schema")->AsString() : "", "zar.plugin.host.problem/v1");
  EXPECT_TRUE(doc.Get("retryable") && doc.Get("retryable")->IsBool() && !doc.Get("retryable")->AsBool())
      << answer->Body;
  auto text = [&](std::string_view k) { return doc.Get(k) ? doc.Get(k)->AsString() : std::string("<none>"); };
  return {text("code"), text("title"), text("detail")};
}

TEST(RuntimeDispatcher, RefusalsAreProblemAnswers) {
  TempDir dir;
  auto host = grantedHost(dir);
  ASSERT_NE(host, nullptr);
  const std::string R = R"("schema":"zar.plugin.host.request/v1")";
  struct Case {
    std::string request;
    Problem want;
  } cases[] = {
      {"[1,2]", {"plugin.invalid_input", "Invalid host request", "host request is not JSON"}},
      {"not json", {"plugin.invalid_input", "Invalid host request", "host request is not JSON"}},
      {R"({"schema":"zar.plugin.host.request/v2","capability":"plugin.state","operation":"get"})",
       {"plugin.invalid_input", "Invalid host request", "schema must be zar.plugin.host.request/v1"}},
      {"{" + R + R"(,"capability":5,"operation":"get"})",
       {"plugin.invalid_input", "Invalid host request", "capability and operation are required"}},
      {"{" + R + R"(,"capability":"plugin.state","operation":"  "})",
       {"plugin.invalid_input", "Invalid host request", "capability and operation are required"}},
      {request("project.files.delete", "run"),
       {"plugin.capability_denied", "Capability not granted", "project.files.delete"}},
      {request("project.vectors.read", "list"),
       {"plugin.capability_denied", "Capability not granted", "project.vectors.read is not granted to this digest"}},
      {request("project.media.page", "raster-page"),
       {"plugin.capability_denied", "Operation not granted", "raster-page is not allowed for project.media.page"}},
      // Reaches the page handler, which has no media backend on this host.
      {request("project.media.page", "page-count"),
       {"plugin.precondition_failed", "Media page backend not configured", "host page ops unavailable"}},
      // Reaches the http.client handler, which refuses the disabled release.
      {request(" http.client ", " fetch ", R"({"url":"https://example.org/"})"),
       {"plugin.capability_denied", "Capability not granted", "plugin is not enabled"}},
      {request("browser.bridge", "open"),
       {"plugin.unsupported", "Host operation not implemented", "browser.bridge.open is not implemented yet"}},
      {request("project.files.create-output", "create"),
       {"plugin.unsupported", "Host operation not implemented",
        "project.files.create-output.create is not implemented yet"}},
  };
  for (const Case& c : cases) {
    Problem got = problemOf(handlePluginHostCall(host.get(), Bg(), kPlugin, FakeDigest('a'), c.request));
    EXPECT_EQ(got.code, c.want.code) << c.request;
    EXPECT_EQ(got.title, c.want.title) << c.request;
    EXPECT_EQ(got.detail, c.want.detail) << c.request;
  }

  // Grants given for release A count for no other release of the plugin, nor for
  // another plugin; and without a host nothing is granted at all.
  Problem other = problemOf(handlePluginHostCall(host.get(), Bg(), kPlugin, FakeDigest('c'),
                                                 request("plugin.state", "get")));
  EXPECT_EQ(other.detail, "plugin.state is not granted to this digest");
  Problem stranger = problemOf(handlePluginHostCall(host.get(), Bg(), "demo.two", FakeDigest('a'),
                                                    request("plugin.state", "get")));
  EXPECT_EQ(stranger.detail, "plugin.state is not granted to this digest");
  Problem none =
      problemOf(handlePluginHostCall(nullptr, Bg(), kPlugin, FakeDigest('a'), request("plugin.state", "get")));
  EXPECT_EQ(none.code, "plugin.internal");
  EXPECT_EQ(none.title, "Plugins unavailable");
  EXPECT_EQ(none.detail, "host not configured");
}

TEST(RuntimeDispatcher, SixteenFetchesPerInvocationAndRefusalsUseNoBudget) {
  TempDir dir;
  auto host = grantedHost(dir);
  ASSERT_NE(host, nullptr);
  base::Context ctx = withInvokeHostCallBudget(Bg());
  auto call = [&](const base::Context& c, std::string_view op) {
    return problemOf(handlePluginHostCall(host.get(), c, kPlugin, FakeDigest('a'), request("http.client", op)));
  };
  // Refused before the budget: another schema, another release, an operation other
  // than fetch or download.
  problemOf(handlePluginHostCall(host.get(), ctx, kPlugin, FakeDigest('a'),
                                 R"({"schema":"x","capability":"http.client","operation":"fetch"})"));
  problemOf(handlePluginHostCall(host.get(), ctx, kPlugin, FakeDigest('c'), request("http.client", "fetch")));
  // The handler refuses the disabled release after the budget is taken.
  EXPECT_EQ(call(ctx, "options").detail, "plugin is not enabled");
  for (int i = 0; i < 16; ++i) {
    std::string_view op = i % 2 ? "download" : "fetch";
    EXPECT_EQ(call(ctx, op).detail, "plugin is not enabled") << i;
  }
  for (std::string_view op : {"fetch", "download"}) {
    Problem refused = call(ctx, op);
    EXPECT_EQ(refused.code, "plugin.limit_exceeded");
    EXPECT_EQ(refused.title, "Limit exceeded");
    EXPECT_EQ(refused.detail, "max http fetch host calls per invocation reached");
  }
  EXPECT_EQ(hostCallBudget(ctx)->httpFetches, 16);

  // A nested invocation on the same context shares the budget; a new one starts afresh,
  // and a call outside any invocation is never counted.
  base::Context nested = withInvokeHostCallBudget(ctx);
  EXPECT_EQ(hostCallBudget(nested), hostCallBudget(ctx));
  EXPECT_EQ(call(nested, "fetch").code, "plugin.limit_exceeded");
  EXPECT_EQ(call(withInvokeHostCallBudget(Bg()), "fetch").code, "plugin.capability_denied");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call(Bg(), "fetch").code, "plugin.capability_denied");
}

TEST(RuntimeDispatcher, CleanupClosesTheInvocationsFileWrite) {
  struct transfer : hostFileWriteTransfer {
    int* closed;
    explicit transfer(int* c) : closed(c) {}
    void Close() override { ++*closed; }
  };
  int closed = 0;
  cleanupInvokeHostCallBudget(Bg());  // no budget: nothing to do
  base::Context ctx = withInvokeHostCallBudget(Bg());
  hostCallBudget(ctx)->fileWrite = std::make_shared<transfer>(&closed);
  cleanupInvokeHostCallBudget(ctx);
  cleanupInvokeHostCallBudget(ctx);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(hostCallBudget(ctx)->fileWrite, nullptr);
}

TEST(RuntimeDispatcher, AnswerBuilders) {
  struct Case {
    std::string code, title;
  } titles[] = {{"plugin.conflict", "Conflict"},
                {"plugin.not_found", "Not found"},
                {"plugin.not_enabled", "Plugin not enabled"},
                {"plugin.quarantined", "Plugin quarantined"},
                {"plugin.unsupported", "Host operation not implemented"},
                {"plugin.invalid_input", "Invalid input"},
                {"plugin.limit_exceeded", "Limit exceeded"},
                {"plugin.capability_denied", "Capability not granted"},
                {"plugin.timeout", "Plugin error"}};
  for (const Case& c : titles) {
    Error err = Wrap(pc::IssueError(c.code, "why"), "outer");  // found through the wrapping
    Problem got = problemOf(hostProblemFromError(&err));
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.title, c.title) << c.code;
    EXPECT_EQ(got.detail, "why");
  }
  Error plain = Errorf("disk %s", "gone");
  Problem internal = problemOf(hostProblemFromError(&plain));
  EXPECT_EQ(internal.code, "plugin.internal");
  EXPECT_EQ(internal.title, "Internal error");
  EXPECT_EQ(internal.detail, "disk gone");
  EXPECT_EQ(problemOf(hostProblemFromError(nullptr)).detail, "unknown error");

  auto empty = marshalHostResult(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Problem);
  EXPECT_EQ(empty->Body, R"({"blobs":[],"output":{},"schema":"zar.plugin.host.result/v1"})");
  // An empty window still travels as a payload.
  json::Value out = json::Value::MakeObject({{"n", json::Value(1)}});
  auto with = marshalHostResultWithBlobPayloads(&out, {json::Value::MakeObject({{"handle", json::Value("1")}})},
                                                {{1, ""}});
  ASSERT_TRUE(with);
  EXPECT_EQ(with->Body,
            R"({"_zar_host_blob_payloads":{"1":""},"blobs":[{"handle":"1"}],"output":{"n":1},)"
            R"("schema":"zar.plugin.host.result/v1"})");
}

// The contract's host request document and the dispatcher name the same capabilities.
TEST(RuntimeDispatcher, RequestDocumentAcceptsEveryCapabilityOfTheTable) {
  auto valid = [](std::string_view capability) {
    std::string req = R"({"schema":"zar.plugin.host.request/v1","callId":"01J0000000000000000000000A","capability":")" +
                      std::string(capability) + R"(","operation":"get","input":{}})";
    auto doc = pc::schema::DecodeJSONDocument(req);
    EXPECT_TRUE(doc) << req;
    return doc && pc::schema::Validate("", "zar.plugin.host.request/v1", *doc).has_value();
  };
  for (std::string_view c : hostCallCapabilities) EXPECT_TRUE(valid(c)) << c;
  for (std::string_view c : {"browser.admin", "project.metadata.read", "plugin.log"}) EXPECT_FALSE(valid(c)) << c;
}

// The host APIs register their capabilities into the host's table when it is built: a
// capability registered twice is refused and keeps its first route, and every
// capability with a host side has a route while the two without have none.
TEST(RuntimeDispatcher, HostCallTableRefusesASecondRoute) {
  HostCallTable table;
  int first = 0, second = 0;
  auto route = [](int& calls) {
    return [&calls](const HostCallRequest&) -> Result<HostCallAnswer> {
      ++calls;
      return HostCallAnswer{};
    };
  };
  ASSERT_TRUE(table.Register("plugin.state", route(first)));
  auto twice = table.Register("plugin.state", route(second));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "host call: plugin.state is registered twice");
  json::Value request;
  ASSERT_NE(table.Find("plugin.state"), nullptr);
  (void)(*table.Find("plugin.state"))(HostCallRequest{Bg(), kPlugin, FakeDigest('a'), "plugin.state", "get", request});
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(table.Find("plugin.other"), nullptr);

  TempDir dir;
  auto host = grantedHost(dir);
  ASSERT_NE(host, nullptr);
  for (std::string_view c : hostCallCapabilities) {
    const bool hostless = c == "project.files.create-output" || c == "browser.bridge";
    EXPECT_EQ(host->hostCalls().Find(c) == nullptr, hostless) << c;
  }
  // The table as the host built it refuses a second registration of a capability it serves.
  HostCallTable built = host->hostCalls();
  EXPECT_FALSE(built.Register("http.client", route(second)));
}

// ---- Through a real worker: the guest reads every refusal as an answer ----

std::string guestModule(const std::string& name) {
  auto bytes = base::ReadFileLimited(std::string(ZAR_PLUGIN_GUEST_DIR) + "/" + name + ".wasm", 1 << 24);
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

// A call envelope of its own id whose "calls" the hostscript guest sends in order.
std::string scriptEnvelope(std::string_view call_id, const std::vector<std::string>& calls) {
  json::Value::Array list;
  for (const auto& c : calls) list.emplace_back(c);
  json::Value env = json::Value::MakeObject({{"schema", json::Value("zar.plugin.call/v1")},
                                             {"callId", json::Value(call_id)},
                                             {"calls", json::Value::MakeArray(std::move(list))}});
  return json::Encode(env).value();
}

TEST(RuntimeDispatcher, ScriptedGuestGetsHostProblemsNotAFailedInvocation) {
  TempDir dir;
  auto host = grantedHost(dir);
  ASSERT_NE(host, nullptr);
  dir.Write("a.txt", "selected bytes");
  auto w = spawnWorker(Bg(), ZAR_BIN, kPlugin, FakeDigest('a'), guestModule("hostscript"));
  ASSERT_TRUE(w) << w.error().Message();

  std::vector<std::string> calls = {
      "[1,2]",
      request("project.media.page", "raster-page"),
      request("browser.bridge", "open"),
      request("project.files.create-output", "create"),
      request("project.files.read-selected", "read", R"({"path":"@home/a.txt"})"),
  };
  for (int i = 0; i < 17; ++i) calls.push_back(request("http.client", "fetch", R"({"url":"https://example.org/"})"));
  base::Context ctx = hostapi::withHostReadSelection(withInvokeHostCallBudget(Bg()), "CALL-1", {"@home/a.txt"});
  auto r = (*w)->invoke(ctx, kPlugin, FakeDigest('a'), "run", scriptEnvelope("CALL-1", calls),
                        pluginHostCallHandler(host.get()), {}, {});
  ASSERT_TRUE(r) << r.error().Message();
  json::Value out = parsed(r->Body);
  const json::Value* answers = out.Get("answers");
  ASSERT_TRUE(answers && answers->Size() == calls.size()) << r->Body;
  auto field = [&](size_t i, std::string_view k) {
    const json::Value* a = (*answers)[i].Get("answer");
    return a && a->Get(k) ? a->Get(k)->AsString() : std::string("<none>");
  };
  // The child's guest layer sends only JSON objects on; the array never reaches the
  // parent, and the guest gets no answer handle.
  EXPECT_TRUE((*answers)[0].Get("answer")->IsNull()) << r->Body.substr(0, 600);
  EXPECT_EQ(field(1, "title"), "Operation not granted");
  EXPECT_EQ(field(2, "detail"), "browser.bridge.open is not implemented yet");
  EXPECT_EQ(field(3, "detail"), "project.files.create-output.create is not implemented yet");
  EXPECT_EQ(field(4, "schema"), "zar.plugin.host.result/v1");
  EXPECT_EQ((*answers)[4].Get("blob")->AsInt64(), int64_t{14});  // the window arrived as a guest blob
  for (size_t i = 5; i < 21; ++i) EXPECT_EQ(field(i, "detail"), "plugin is not enabled") << i;
  EXPECT_EQ(field(21, "detail"), "max http fetch host calls per invocation reached");

  // The same worker, called for another release of the plugin: nothing is granted.
  auto again = (*w)->invoke(withInvokeHostCallBudget(Bg()), kPlugin, FakeDigest('c'), "run",
                            scriptEnvelope("CALL-2", {request("plugin.state", "get")}),
                            pluginHostCallHandler(host.get()), {}, {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(parsed(again->Body).Get("answers")->Elements()[0].Get("answer")->Get("detail")->AsString(),
            "plugin.state is not granted to this digest");
}

}  // namespace
}  // namespace dispatcher_test
}  // namespace zar::plugins::runtime
