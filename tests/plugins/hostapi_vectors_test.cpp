// project.vectors.read and project.vectors.manage as a real guest calls them. The
// vector subsystems are not part of this build, so the host's three vector slots are
// empty unless a test sets a stand-in: the answers without them, the operation sets
// of the two capabilities, the calling user's capabilities, the 64 KiB input bound and
// the search input checks.
#include "plugins/hostapi/vectors.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "plugincontract/problem/problem.h"
#include "vectors/store.h"
#include "media_host_fixture.h"

namespace zar::plugins::hostapi {
namespace vectors_test {
namespace {

using guestrun::Problem;
using guestrun::Text;
using mediahost::Call;

std::string readOp(std::string_view operation, std::string_view input) {
  return Call("project.vectors.read", operation, input);
}
std::string manageOp(std::string_view operation, std::string_view input) {
  return Call("project.vectors.manage", operation, input);
}

// Answers every operation with its name and the size of the input it was handed;
// refuses "similar" as the service refuses a bad member.
class standInOperation : public VectorOperation {
 public:
  Result<json::Value> VectorPluginOperation(const base::Context&, std::string_view operation,
                                            const json::Value& input) override {
    if (operation == "similar") return plugincontract::FailIssue("plugin.invalid_input", "index ID is required");
    std::lock_guard lock(mu);
    calls.emplace_back(operation);
    return json::Value::MakeObject(
        {{"op", json::Value(operation)}, {"members", json::Value(static_cast<int64_t>(input.Size()))}});
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Finds one hit per call, with the query it was given as its text.
class standInSearch : public VectorSearchReader {
 public:
  Result<std::vector<vectors::Hit>> SearchVectors(const base::Context&, std::string_view id, std::string_view query,
                                                  int64_t count) override {
    return std::vector<vectors::Hit>{{std::string(id) + ":" + std::to_string(count), 0, std::string(query), 0.5}};
  }
};

// Three indexes, the last one never built.
class standInIndexes : public VectorIndexReader {
 public:
  Result<std::vector<vectors::Meta>> VectorIndexes(const base::Context&) override {
    std::vector<vectors::Meta> out(3);
    for (int i = 0; i < 3; ++i) {
      out[i].ID = "idx" + std::to_string(i);
      out[i].Dim = 256;
      if (i < 2) out[i].BuiltAt = base::Time{};
    }
    out[0].Stale = true;
    return out;
  }
};

class HostVectors : public mediahost::MediaHost {};

TEST_F(HostVectors, ListPagesTheIndexDescriptions) {
  open();
  host_->SetVectorIndexReader(std::make_shared<standInIndexes>());
  auto a = answers({readOp("list", R"({"limit":2})"), readOp("list", R"({"offset":7})"),
                    readOp("list", R"({"limit":2.5})"), readOp("list", R"({"offset":-1})"),
                    readOp("list", R"({"q":"x"})")});
  json::Value first = guestrun::Output(a[0]);
  EXPECT_EQ(mediahost::Count(first, "indexes"), 2) << Problem(a[0]);
  EXPECT_EQ(mediahost::Num(first, "total"), 3);
  const json::Value& stale = (*first.Get("indexes"))[0];
  EXPECT_TRUE(stale.Get("stale") && stale.Get("stale")->AsBool());
  EXPECT_EQ((*first.Get("indexes"))[1].Get("stale"), nullptr);  // left out when false
  json::Value past = guestrun::Output(a[1]);
  EXPECT_EQ(mediahost::Count(past, "indexes"), 0) << Problem(a[1]);
  EXPECT_EQ(mediahost::Num(past, "total"), 3);
  EXPECT_EQ(mediahost::Num(past, "offset"), 7);  // the requested offset, not clamped
  EXPECT_EQ(Problem(a[2]), "plugin.invalid_input|Invalid limit|limit must be from 1 to 100");
  EXPECT_EQ(Problem(a[3]), "plugin.invalid_input|Invalid offset|offset must be from 0 to 1000000");
  EXPECT_EQ(Problem(a[4]), "plugin.invalid_input|Invalid index query|unknown field: q");
}

TEST_F(HostVectors, WithoutTheVectorSubsystemEachSlotSaysSo) {
  open();
  auto a = answers({readOp("list", "{}"), readOp("search", R"({"id":"docs","query":"q"})"),
                    readOp("status", "{}"), manageOp("build", R"({"id":"docs"})")});
  EXPECT_EQ(Problem(a[0]), "plugin.unsupported|Vector indexes unavailable|the index reader is not connected");
  EXPECT_EQ(Problem(a[1]), "plugin.unsupported|Vector search unavailable|the search reader is not connected");
  EXPECT_EQ(Problem(a[2]),
            "plugin.unsupported|Vector service unavailable|the vector operation service is not connected");
  EXPECT_EQ(Problem(a[3]),
            "plugin.unsupported|Vector service unavailable|the vector operation service is not connected");
}

TEST_F(HostVectors, OperationSetsUserCapabilitiesAndTheInputBound) {
  open();
  auto service = std::make_shared<standInOperation>();
  host_->SetVectorOperation(service);
  // {"pad":"..."} encodes to 10 bytes around the padding.
  std::string at_limit = R"({"pad":")" + std::string(65536 - 10, 'x') + R"("})";
  std::string over = R"({"pad":")" + std::string(65537 - 10, 'x') + R"("})";
  std::vector<std::string> calls = {
      manageOp("build", R"({"id":"docs"})"),
      manageOp("model-add", R"({"name":"m"})"),
      manageOp("label-apply", "{}"),
      manageOp("status", "{}"),
      readOp("build", "{}"),
      readOp("status", R"("not an object")"),
      manageOp("create", at_limit),
      manageOp("create", over),
      readOp("similar", "{}"),
      manageOp("graph-build", "{}"),
  };
  base::Context caller = WithVectorCallerCapabilities(base::Context::Background(), {"read", "vectors"});
  auto a = run(calls, mediahost::kPlugin, false, caller).answers;
  const std::string denied =
      "plugin.capability_denied|User capability required|the current user cannot perform this vector operation";
  EXPECT_EQ(Text(*guestrun::Output(a[0]).Get("result"), "op"), "build") << Problem(a[0]);
  EXPECT_EQ(Problem(a[1]), denied);
  EXPECT_EQ(Problem(a[2]), denied);
  EXPECT_EQ(Problem(a[3]), "plugin.unsupported|Unsupported vector operation|status");
  EXPECT_EQ(Problem(a[4]), "plugin.unsupported|Unsupported vector operation|build");
  EXPECT_EQ(mediahost::Num(*guestrun::Output(a[5]).Get("result"), "members"), 0) << Problem(a[5]);
  EXPECT_EQ(Problem(a[6]), "ok");
  EXPECT_EQ(Problem(a[7]), "plugin.invalid_input|Invalid vector input|input must be a JSON object of at most 64 KiB");
  EXPECT_EQ(Problem(a[8]), "plugin.invalid_input|Invalid input|index ID is required");
  EXPECT_EQ(Problem(a[9]), "ok");
  EXPECT_EQ(service->calls, (std::vector<std::string>{"build", "status", "create", "graph-build"}));

  // A caller that did not come through the plugin routes is not restricted here.
  auto b = answers({manageOp("model-add", "{}"), manageOp("label-apply", "{}"), manageOp("classify-apply", "{}")});
  for (const auto& answer : b) EXPECT_EQ(Problem(answer), "ok");
  base::Context writer = WithVectorCallerCapabilities(base::Context::Background(), {"write", "models"});
  auto c = run({manageOp("label-apply", "{}"), manageOp("model-remove", "{}"), manageOp("build", "{}")},
               mediahost::kPlugin, false, writer)
               .answers;
  EXPECT_EQ(Problem(c[0]), "ok");
  EXPECT_EQ(Problem(c[1]), "ok");
  EXPECT_EQ(Problem(c[2]), denied);  // "write" does not include "vectors" here
}

TEST_F(HostVectors, SearchChecksItsInputInOrder) {
  open();
  host_->SetVectorSearchReader(std::make_shared<standInSearch>());
  const std::string bad =
      "plugin.invalid_input|Invalid search query|a valid index ID and a query of up to 512 bytes are required";
  std::string padded_512 = "    " + std::string(512, 'q') + "    ";
  struct Case {
    std::string input, want;
  } cases[] = {
      {R"({"id":"docs","query":")" + padded_512 + R"("})", "ok"},
      {R"({"id":"docs","query":")" + std::string(513, 'q') + R"("})", bad},
      {R"({"id":")" + std::string(81, 'a') + R"(","query":"q"})", bad},
      {R"({"id":")" + std::string(80, 'a') + R"(","query":"q"})", "ok"},
      {R"({"id":"a/b","query":"q"})", bad},
      {R"({"id":"caf\u00e9","query":"q"})", bad},
      {R"({"id":"docs","query":"   "})", bad},
      {R"({"id":"docs"})", bad},
      {R"({"id":"docs","query":"q","limit":0})", "plugin.invalid_input|Invalid limit|limit must be from 1 to 100"},
      {R"({"id":"docs","query":"q","limit":"3"})", "plugin.invalid_input|Invalid limit|limit must be from 1 to 100"},
      {R"({"id":"docs","query":"q","k":1})", "plugin.invalid_input|Invalid search query|unknown field: k"},
      // The unknown member is reported before the id and query, those before the limit.
      {R"({"query":"","limit":0,"k":1})", "plugin.invalid_input|Invalid search query|unknown field: k"},
      {R"({"query":"","limit":0})", bad},
  };
  std::vector<std::string> calls;
  for (const Case& c : cases) calls.push_back(readOp("search", c.input));
  calls.push_back(readOp("search", R"({"id":"docs","query":"  meaning  ","limit":3})"));
  auto a = answers(calls);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(Problem(a[i]), cases[i].want) << cases[i].input.substr(0, 60);
  json::Value found = guestrun::Output(a.back());
  const json::Value* hits = found.Get("hits");
  ASSERT_TRUE(hits && hits->Size() == 1) << Problem(a.back());
  EXPECT_EQ(Text((*hits)[0], "path"), "docs:3");
  EXPECT_EQ(Text((*hits)[0], "text"), "meaning");  // trimmed before the search
}

}  // namespace
}  // namespace vectors_test
}  // namespace zar::plugins::hostapi
