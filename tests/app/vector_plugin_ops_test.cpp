// The built-in vectors plugin's operations over a real project: the argument checks
// that refuse a call before anything runs, the shared checks of the operations, the
// start operations and their refusals, the answers, and when the plugin counts as
// active. The last suite installs a fixture "zar.vectors" package through the engine's
// plugin lifecycle and makes its host calls from the real guest in a `zar plugin-worker`
// child.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "../plugins/guest_run.h"
#include "../plugins/lifecycle_fixture.h"
#include "../support/plugin_package.h"
#include "app/plugins/host_adapters.h"
#include "app/plugins/host_seams.h"
#include "app/plugins/project_plugins.h"
#include "app/search/project_search.h"
#include "app/tags/project_tags.h"
#include "app/vectors/plugin_ops.h"
#include "app/vectors/project_vectors.h"
#include "base/json_record.h"
#include "plugins/host/host.h"
#include "plugins/hostapi/vectors.h"
#include "vector_fixture.h"
#include "vector_support.h"

namespace zar::app::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInvalid = "plugin.invalid_input: ";
constexpr std::string_view kConflict = "plugin.conflict: ";

template <class Pred>
bool waitFor(Pred done, std::chrono::seconds limit = 120s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class VectorPluginOpsTest : public VectorIndexTest {
 protected:
  // The operation as the plugin host calls it, the input given as JSON text.
  Result<json::Value> Op(std::string_view op, std::string_view input = "{}", const base::Context& ctx = Bg()) {
    auto parsed = json::Parse(input);
    EXPECT_TRUE(parsed) << input;
    EngineVectorOperation service(engine_->Vectors(), engine_->Related());
    return service.VectorPluginOperation(ctx, op, parsed.value_or(json::Value::MakeObject()));
  }
  // The answer encoded, or the error's text.
  std::string Answer(std::string_view op, std::string_view input = "{}") {
    auto r = Op(op, input);
    if (!r) return r.error().Message();
    auto text = json::Encode(*r);
    return text ? *text : text.error().Message();
  }
  std::string Refusal(std::string_view op, std::string_view input = "{}") {
    auto r = Op(op, input);
    return r ? "answered" : r.error().Message();
  }
  void WaitBuilt() { ASSERT_TRUE(waitFor([&] { return !engine_->Vectors().vectorRunning(); })); }
};

TEST_F(VectorPluginOpsTest, ArgumentsAreRefusedBeforeAnyOperationRuns) {
  WriteFile(base::Join(root_, "docs/a.txt"), "alpha");
  OpenScanned();
  std::string rows101 = "[";
  for (int i = 0; i < 101; ++i) rows101 += std::string(i ? "," : "") + R"({"path":"a.txt","labels":[]})";
  rows101 += "]";
  struct Case {
    const char* op;
    std::string input;
    std::string detail;
  } cases[] = {
      {"create", R"({"folder":"docs","bogus":1})", R"(json: unknown field "bogus")"},
      {"label-apply", R"({"id":"x","rows":[{"path":"a.txt","labels":[],"extra":true}]})",
       R"(json: unknown field "extra")"},
      {"create", R"({"folder":"docs","limit":101})", "limit, k, or minimum weight is out of range"},
      {"clusters", R"({"id":"x","k":201})", "limit, k, or minimum weight is out of range"},
      {"clusters", R"({"id":"x","k":-1})", "limit, k, or minimum weight is out of range"},
      {"graph", R"({"id":"x","min":1.5})", "limit, k, or minimum weight is out of range"},
      {"graph", R"({"id":"x","min":-0.1})", "limit, k, or minimum weight is out of range"},
      {"delete", R"({"id":")" + std::string(81, 'a') + R"("})", "invalid index ID"},
      {"delete", R"({"id":"my index"})", "invalid index ID"},
      {"create", R"({"folder":")" + std::string(2049, 'f') + R"("})", "a text field is too long"},
      {"create", R"({"folder":"docs","name":")" + std::string(129, 'n') + R"("})", "a text field is too long"},
      {"status", R"({"query":")" + std::string(513, 'q') + R"("})", "a text field is too long"},
      {"label-apply", R"({"id":"x","rows":)" + rows101 + "}", "too many label rows"},
      {"Status", "{}", "unknown vector operation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal(c.op, c.input), std::string(kInvalid) + c.detail) << c.op << " " << c.input.substr(0, 80);
  }
  // A value of the wrong type is the decoder's refusal too.
  std::string wrong = Refusal("similar", R"({"id":"x","limit":"ten"})");
  EXPECT_TRUE(wrong.starts_with(kInvalid)) << wrong;
  // Nothing ran: no index was made or removed.
  EXPECT_TRUE(engine_->Vectors().VectorIndexes(Bg()).value().empty());

  // The edges of the limits pass, and the reading operations need no arguments.
  EXPECT_EQ(Answer("delete", R"({"id":")" + std::string(80, 'a') + R"("})"), "vector index not found");
  for (const char* op : {"models", "status", "graph-status", "label-status", "model-status"}) {
    auto r = Op(op);
    EXPECT_TRUE(r) << op << ": " << r.error().Message();
  }
  auto models = Op("models");
  ASSERT_TRUE(models && models->IsArray());
  EXPECT_GE(models->Size(), 1u) << "the built-in model is always listed";
}

TEST_F(VectorPluginOpsTest, SharedChecksOfTheOperations) {
  WriteFile(base::Join(root_, "a.txt"), "a");
  WriteFile(base::Join(root_, "b.txt"), "b");
  OpenScanned();
  auto g = MakeIndex("g", "");
  ASSERT_TRUE(g);
  Put(*g, "@home/a.txt", {At(0)});
  Put(*g, "@home/b.txt", {At(0.1)});

  EXPECT_EQ(Refusal("similar"), std::string(kInvalid) + "index ID is required");
  EXPECT_EQ(Refusal("similar", R"({"id":"g"})"), std::string(kInvalid) + "project path is required");
  EXPECT_EQ(Refusal("similar", R"({"id":"g","path":"@"})"), std::string(kInvalid) + "invalid project path");
  EXPECT_EQ(Refusal("related", "{}"), std::string(kInvalid) + "project path is required");
  EXPECT_EQ(Refusal("graph", R"({"id":"g","path":"../x"})"), std::string(kInvalid) + "invalid project path");
  EXPECT_EQ(Refusal("graph-build", R"({"id":"g","path":"../x"})"), std::string(kInvalid) + "invalid project path");
  for (const char* op : {"delete", "build", "stop", "graph", "graph-build", "labels", "label-start", "classify",
                         "classify-apply", "clusters"}) {
    EXPECT_EQ(Refusal(op), std::string(kInvalid) + "index ID is required") << op;
  }
  EXPECT_EQ(engine_->Vectors().GraphStatus().ID, "") << "a refused graph build claims nothing";

  // An empty path needs no check: the stored graph of the whole index.
  auto graph = Op("graph", R"({"id":"g"})");
  ASSERT_TRUE(graph) << graph.error().Message();
  EXPECT_EQ(graph->Get("nodes")->Size(), 2u);
  auto similar = Op("similar", R"({"id":"g","path":"a.txt","limit":100})");
  ASSERT_TRUE(similar) << similar.error().Message();
  ASSERT_EQ(similar->Size(), 1u);
  EXPECT_EQ(plugins::guestrun::Text((*similar)[0], "path"), "@home/b.txt");
  auto related = Op("related", R"({"path":"a.txt"})");
  ASSERT_TRUE(related && related->IsArray()) << (related ? "" : related.error().Message());
  auto clusters = Op("clusters", R"({"id":"g","k":200})");
  ASSERT_TRUE(clusters && clusters->IsArray());
}

// What the caller got wrong reaches the plugin as invalid input, in the engine's words.
TEST_F(VectorPluginOpsTest, CallerMistakesAreInvalidInput) {
  WriteFile(base::Join(root_, "docs/a.txt"), "a");
  WriteFile(base::Join(root_, "loose.txt"), "b");
  OpenScanned();
  auto g = MakeIndex("g", "");
  ASSERT_TRUE(g);
  Put(*g, "@home/docs/a.txt", {At(0)});
  struct Case {
    const char* op;
    const char* input;
    const char* detail;
  } cases[] = {
      {"similar", R"({"id":"g","path":"loose.txt"})", "vector index not found"},
      {"create", R"({"folder":"nope"})", "folder not found: nope"},
      {"create", R"({"folder":"loose.txt"})", "not a folder: loose.txt"},
      {"create", R"({"folder":"docs","model":"nope"})", "embedding model is not available: unknown model: nope"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal(c.op, c.input), std::string(kInvalid) + c.detail) << c.op << " " << c.input;
  }
  EXPECT_EQ(engine_->Vectors().VectorIndexes(Bg()).value().size(), 1u) << "nothing was created";
}

TEST_F(VectorPluginOpsTest, CreateBuildAndStop) {
  WriteFile(base::Join(root_, "docs/a.txt"), "a note about gardens");
  WriteFile(base::Join(root_, "more/b.txt"), "a note about rivers");
  OpenScanned();
  ProjectVectors& v = engine_->Vectors();

  // The build outlives the call: the caller's context ends at once.
  base::CancelableContext call = base::WithCancel(Bg());
  auto created = Op("create", R"({"folder":"docs","name":"Docs"})", call.ctx);
  call.cancel();
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(plugins::guestrun::Text(*created, "id"), "docs");
  EXPECT_EQ(plugins::guestrun::Text(*created, "name"), "Docs");
  WaitBuilt();
  EXPECT_EQ(v.VectorStatus().ID, "docs");
  EXPECT_EQ(v.VectorStatus().Error, "");
  EXPECT_TRUE(v.VectorIndexes(Bg()).value().at(0).BuiltAt.has_value()) << "built although the call ended";

  // While another build holds the slot: create keeps the new index, build refuses.
  ASSERT_TRUE(v.beginVectorBuild("docs"));
  const VectorStatus running = v.VectorStatus();
  EXPECT_EQ(Refusal("create", R"({"folder":"more"})"), std::string(kConflict) + "vector index already building");
  EXPECT_EQ(v.VectorIndexes(Bg()).value().size(), 2u) << "the index stays created";
  EXPECT_EQ(Refusal("build", R"({"id":"more"})"), std::string(kConflict) + "vector index already building");
  // A stop for another index than the status names, also once that build has ended.
  EXPECT_EQ(Refusal("stop", R"({"id":"more"})"), std::string(kInvalid) + "a different index is building");
  v.endVectorBuild(running, std::nullopt);
  EXPECT_EQ(Refusal("stop", R"({"id":"more"})"), std::string(kInvalid) + "a different index is building");
  EXPECT_EQ(Refusal("stop", R"({"id":"docs"})"), "no vector build is running");

  auto built = Op("build", R"({"id":"more"})");
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_NE(built->Get("building"), nullptr) << "the vector status";
  WaitBuilt();
  EXPECT_EQ(v.VectorStatus().ID, "more");

  EXPECT_EQ(Answer("delete", R"({"id":"docs"})"), R"({"deleted":"docs"})");
  EXPECT_EQ(v.VectorIndexes(Bg()).value().size(), 1u);
}

TEST_F(VectorPluginOpsTest, ModelsAndLabelRunsRefuseASecondStart) {
  WriteFile(base::Join(root_, "a.txt"), "a");
  OpenScanned();
  ProjectVectors& v = engine_->Vectors();
  EXPECT_EQ(Refusal("model-add"), std::string(kInvalid) + "model name is required");
  EXPECT_EQ(Refusal("model-remove"), std::string(kInvalid) + "model name is required");
  ASSERT_TRUE(v.beginModelDownload("net"));
  EXPECT_EQ(Refusal("model-add", R"({"name":"other"})"), "model download already running");
  EXPECT_FALSE(v.finishModelDownload("net")) << "no such model in the catalogue";
  EXPECT_FALSE(v.ModelStatus().Downloading);

  WriteFile(base::Join(root_, ".zevarizov/models/spare/model.onnx"), "g");
  EXPECT_EQ(Answer("model-remove", R"({"name":"spare"})"), R"({"removed":"spare"})");
  EXPECT_FALSE(base::Exists(base::Join(root_, ".zevarizov/models/spare")));

  ASSERT_TRUE(v.beginLabel("x"));
  EXPECT_EQ(Refusal("label-start", R"({"id":"x"})"), std::string(kConflict) + "labels are already building");
  v.endLabel({}, nullptr, v.LabelStatus());
}

TEST_F(VectorPluginOpsTest, GraphBuildClaimsTheGraphStatus) {
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) WriteFile(base::Join(root_, f), f);
  OpenScanned();
  ProjectVectors& v = engine_->Vectors();
  auto g = MakeIndex("g", "");
  ASSERT_TRUE(g);
  Put(*g, "@home/a.txt", {At(0)});
  Put(*g, "@home/b.txt", {At(0.1)});
  Put(*g, "@home/c.txt", {At(0.2)});

  // The build task is held at its first publication until the answer has been read.
  // The gate outlives the test's body: the room's task may still publish until the
  // engine goes.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> published{0};
    void open() {
      {
        std::lock_guard lk(mu);
        release = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  // Opened on every way out, so a failed check never leaves the task held.
  struct Opener {
    std::shared_ptr<Gate> g;
    ~Opener() { g->open(); }
  } opener{gate};
  v.graphObserver = [gate](const GraphStatus&) {
    if (gate->published++ > 0) return;
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->release; });
  };
  auto started = Op("graph-build", R"({"id":"g","k":2})");
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE(started->Get("building")->AsBool());
  EXPECT_EQ(plugins::guestrun::Text(*started, "phase"), "starting");
  EXPECT_EQ(plugins::guestrun::Text(*started, "id"), "g");

  // A second build is refused while the first runs, the status left as it was.
  ASSERT_TRUE(waitFor([&] { return gate->published.load() > 0; }));
  const GraphStatus before = v.GraphStatus();
  EXPECT_EQ(Refusal("graph-build", R"({"id":"g"})"), std::string(kConflict) + "a vector graph is already building");
  const GraphStatus after = v.GraphStatus();
  EXPECT_EQ(after.ID, before.ID);
  EXPECT_EQ(after.Phase, before.Phase);
  EXPECT_EQ(after.StartedAt, before.StartedAt);
  gate->open();
  ASSERT_TRUE(waitFor([&] { return !v.GraphStatus().Building; }));
  EXPECT_EQ(v.GraphStatus().Error, "");
  EXPECT_EQ(SqliteQuery(vectors::FilePath(root_, "g"), "select count(*) from graph_nodes"), "3\n");

  // A build that cannot open its index still ends the run it claimed, with the error.
  auto missing = Op("graph-build", R"({"id":"gone"})");
  ASSERT_TRUE(missing) << missing.error().Message();
  ASSERT_TRUE(waitFor([&] { return !v.GraphStatus().Building; }));
  EXPECT_EQ(v.GraphStatus().ID, "gone");
  EXPECT_EQ(v.GraphStatus().Error, "vector index not found");
}

TEST_F(VectorPluginOpsTest, LabelsAndClassesAreAnsweredAndApplied) {
  for (const char* f : {"a.png", "b.txt", "near.txt"}) WriteFile(base::Join(root_, f), f);
  OpenScanned();
  ProjectVectors& v = engine_->Vectors();
  auto idx = MakeIndex("idx", "");
  ASSERT_TRUE(idx);
  Put(*idx, "@home/b.txt", {At(0)});
  Put(*idx, "@home/near.txt", {At(0.1)});

  // Nothing stored for the current key: the last run's rows.
  EXPECT_EQ(Answer("labels", R"({"id":"idx"})"), "[]");
  const std::vector<FileLabel> last = {{"@home/a.png", {{"sunset", "a photo of a sunset", 0.3, 0.7, "clip"}}}};
  ASSERT_TRUE(v.beginLabel("idx"));
  v.endLabel(last, nullptr, v.LabelStatus());
  EXPECT_EQ(Answer("labels", R"({"id":"idx"})"), json::Encode(json::ToValue(last).value()).value());

  EXPECT_EQ(Refusal("label-apply", R"({"name":"goldfish"})"), std::string(kInvalid) + "project path is required");
  EXPECT_EQ(Refusal("label-apply", R"({"path":"a.png","name":"  "})"),
            std::string(kInvalid) + "label name is required");
  EXPECT_EQ(Answer("label-apply", R"({"path":"a.png","name":"goldfish"})"), R"({"name":"goldfish","path":"a.png"})");
  auto tagNames = [&](std::string_view path) {
    std::set<std::string> out;
    // Held by name: a range over the value of the temporary would outlive it.
    auto tags = engine_->Tags().TagsFor(Bg(), path);
    for (const tags::PathTag& t : tags.value()) out.insert(t.Name);
    return out;
  };
  EXPECT_EQ(tagNames("a.png"), (std::set<std::string>{"goldfish"}));

  // Only an index: the rows stored in it for the current key are applied.
  const vectors::LabelKey key = v.labelKey("potion-base-8M", resolvePhrases(root_));
  const auto scores = storeScoresFromByPath({{"@home/a.png", {{"beach", "a photo of a beach", 0.4, 0.6, ""}}}},
                                            {{"@home/a.png", labelRaster{"@home/a.png", base::Time::FromUnix(1), 5}}});
  ASSERT_TRUE(idx->ReplaceLabels(key, 1, scores));
  auto applied = Op("label-apply", R"({"id":"idx"})");
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->Size(), 1u);
  EXPECT_EQ(tagNames("a.png"), (std::set<std::string>{"goldfish", "beach"}));
  // Rows given with the call are applied instead.
  ASSERT_TRUE(Op("label-apply",
                 R"({"id":"idx","rows":[{"path":"@home/b.txt","labels":[{"name":"harbor","score":1,"distance":0}]}]})"));
  EXPECT_EQ(tagNames("b.txt"), (std::set<std::string>{"harbor"}));

  // b.txt now carries a tag that near.txt, close by, does not: suggested and applied.
  auto suggested = Op("classify", R"({"id":"idx"})");
  ASSERT_TRUE(suggested && suggested->Size() == 1u) << Answer("classify", R"({"id":"idx"})");
  auto classified = Op("classify-apply", R"({"id":"idx"})");
  ASSERT_TRUE(classified) << classified.error().Message();
  ASSERT_EQ(classified->Size(), 1u);
  EXPECT_EQ(plugins::guestrun::Text((*classified)[0], "path"), "@home/near.txt");
  EXPECT_EQ(tagNames("near.txt"), (std::set<std::string>{"harbor"}));
  EXPECT_EQ(Answer("classify-apply", R"({"id":"idx"})"), "[]") << "nothing left to suggest";
}

TEST(VectorWorkshop, OnlyTheAvailableWorkshopOfTheVectorsPlugin) {
  auto panel = [](std::string plugin, std::string id, bool available) {
    plugins::contrib::PanelContribution p;
    p.PluginID = std::move(plugin);
    p.ContributionID = std::move(id);
    p.Available = available;
    return p;
  };
  struct Case {
    std::vector<plugins::contrib::PanelContribution> panels;
    bool active;
  } cases[] = {
      {{}, false},
      {{panel("zar.vectors", "workshop", true)}, true},
      {{panel("zar.vectors", "workshop", false)}, false},
      {{panel("zar.vectors", "other", true), panel("zar.media", "workshop", true)}, false},
      {{panel("zar.media", "library", true), panel("zar.vectors", "workshop", true)}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(vectorWorkshopAvailable(c.panels), c.active) << c.panels.size();
}

constexpr std::string_view kVectorsID = "zar.vectors";

struct WorkerExe {
  WorkerExe() { ::setenv("ZAR_WORKER_EXE", ZAR_BIN, 1); }
  ~WorkerExe() { ::unsetenv("ZAR_WORKER_EXE"); }
};

// A project with a fixture "zar.vectors" package contributing the workshop panel, its
// guest the script guest that makes the host calls it is handed.
class VectorPluginActiveTest : public VectorPluginOpsTest {
 protected:
  void TearDown() override {
    if (engine_ && engine_->Plugins().host()) engine_->Plugins().host()->stopRuntime(kVectorsID);
    VectorPluginOpsTest::TearDown();
  }
  void Features(bool plugins) {
    WriteFile(base::Join(root_, ".zevarizov/config.toml"),
              std::string("[features]\nplugins = ") + (plugins ? "true" : "false") + "\n");
  }
  // Stages, installs, approves, grants and enables the package; its content digest.
  std::string Install() {
    ProjectPlugins& p = engine_->Plugins();
    zar::testing::PluginPackage pkg =
        zar::testing::MinimalPluginPackage(plugins::runtimetest::Guest("netscript"));
    std::string manifest = pkg.Manifest;
    manifest.replace(manifest.find("demo.package"), 12, kVectorsID);
    manifest.replace(manifest.find("zar = \">=1.0\"\n"), 14, "zar = \">=1.0\"\nbrowser_bridge = \"1.0\"\n");
    pkg.Manifest = manifest +
                   "\n[browser]\nentry = \"browser/main.js\"\nbridge = \"zar:browser-plugin/v1.0\"\n"
                   "\n[[requests]]\ncapability = \"browser.bridge\"\n"
                   "\n[[requests]]\ncapability = \"project.vectors.read\"\n"
                   "\n[[requests]]\ncapability = \"project.vectors.manage\"\n"
                   "\n[[contributions.panels]]\nid = \"workshop\"\ntitle = \"Workshop\"\n";
    pkg.Set("browser/main.js", "export {};\n");
    auto s = p.PluginStage(plugins::lifecycle_fixture::BytesReader(pkg.Zip()));
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return "";
    auto rec = p.PluginInstall(s->Token, s->ArchiveDigest, s->ContentDigest);
    EXPECT_TRUE(rec) << rec.error().Message();
    auto approved = p.PluginApprove(kVectorsID, s->ContentDigest, "", "");
    EXPECT_TRUE(approved) << approved.error().Message();
    auto granted = p.PluginSetGrants(kVectorsID, s->ContentDigest, "",
                                     {plugins::Grant{.Capability = "browser.bridge"},
                                      plugins::Grant{.Capability = "project.vectors.read"},
                                      plugins::Grant{.Capability = "project.vectors.manage"}});
    EXPECT_TRUE(granted) << granted.error().Message();
    auto on = p.PluginEnable(kVectorsID, s->ContentDigest, "", true);
    EXPECT_TRUE(on) << on.error().Message();
    return s->ContentDigest;
  }

  WorkerExe exe_;
};

TEST_F(VectorPluginActiveTest, TheFeatureSwitchAndTheEnabledWorkshop) {
  auto reopen = [&](bool plugins) {
    if (engine_) {
      EXPECT_TRUE(engine_->Close());
      engine_.reset();
    }
    Features(plugins);
    Open();
  };
  reopen(true);
  EXPECT_FALSE(engine_->Vectors().VectorPluginActive()) << "no plugin yet";
  const std::string digest = Install();
  ASSERT_FALSE(digest.empty());
  EXPECT_TRUE(engine_->Vectors().VectorPluginActive());
  EXPECT_TRUE(engine_->Search().VectorPluginActive());
  reopen(false);
  EXPECT_FALSE(engine_->Vectors().VectorPluginActive()) << "the plugins feature is off";
  EXPECT_FALSE(engine_->Search().VectorPluginActive());
  reopen(true);
  EXPECT_TRUE(engine_->Vectors().VectorPluginActive()) << "kept enabled across opens";
  ASSERT_TRUE(engine_->Plugins().PluginDisable(kVectorsID, digest, ""));
  EXPECT_FALSE(engine_->Vectors().VectorPluginActive()) << "a disabled plugin contributes nothing";
}

TEST_F(VectorPluginActiveTest, TheGuestsHostCallsReachTheEngine) {
  Features(true);
  WriteFile(base::Join(root_, "docs/car.txt"), "How to repair the engine of an old automobile in your garage.");
  WriteFile(base::Join(root_, "docs/cake.txt"), "A recipe for a chocolate cake with strawberries and cream.");
  OpenScanned();
  const std::string digest = Install();
  ASSERT_FALSE(digest.empty());
  ProjectVectors& v = engine_->Vectors();
  ASSERT_TRUE(v.CreateVectorIndex(Bg(), "docs", "", ""));
  ASSERT_TRUE(v.BuildVectorIndex(Bg(), "docs"));

  plugins::Host& host = *engine_->Plugins().host();
  auto read = [](std::string_view op, std::string_view input) {
    return plugins::guestrun::Request("project.vectors.read", op, input);
  };
  auto manage = [](std::string_view op, std::string_view input) {
    return plugins::guestrun::Request("project.vectors.manage", op, input);
  };
  auto a = plugins::guestrun::Run(host, kVectorsID, digest,
                                  {read("search", R"({"id":"docs","query":"fixing a car motor","limit":2})"),
                                   read("status", "{}"), read("similar", "{}")});
  json::Value hits = plugins::guestrun::Output(a[0]);
  ASSERT_TRUE(hits.Get("hits")) << plugins::guestrun::Problem(a[0]);
  auto direct = v.SearchVectors(Bg(), "docs", "fixing a car motor", 2, {});
  ASSERT_TRUE(direct);
  EXPECT_EQ(json::Encode(*hits.Get("hits")).value(), json::Encode(json::ToValue(*direct).value()).value());
  ASSERT_FALSE(direct->empty());
  EXPECT_EQ(direct->front().Path, "@home/docs/car.txt");
  EXPECT_EQ(plugins::guestrun::Problem(a[1]), "ok");
  EXPECT_EQ(plugins::guestrun::Problem(a[2]), "plugin.invalid_input|Invalid input|index ID is required");

  // A build for a caller with the "vectors" capability; refused by the host without it.
  base::Context denied = plugins::hostapi::WithVectorCallerCapabilities(Bg(), {"read"});
  auto refused = plugins::guestrun::Run(host, kVectorsID, digest, {manage("build", R"({"id":"docs"})")}, denied);
  EXPECT_EQ(plugins::guestrun::Problem(refused[0]),
            "plugin.capability_denied|User capability required|the current user cannot perform this vector operation");
  base::Context allowed = plugins::hostapi::WithVectorCallerCapabilities(Bg(), {"vectors"});
  StatusLog statuses;
  statuses.watch(v);
  auto built = plugins::guestrun::Run(host, kVectorsID, digest, {manage("build", R"({"id":"docs"})")}, allowed);
  EXPECT_EQ(plugins::guestrun::Problem(built[0]), "ok");
  WaitBuilt();
  EXPECT_GE(statuses.count("done"), 1) << "the build ran";
}

}  // namespace
}  // namespace zar::app::testing
