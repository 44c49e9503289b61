// The built-in vectors plugin's operations (plugin_ops.h), and the room's part of them:
// whether the plugin is active, the model catalogue, and the graph build started in a
// task of the room.
#include "app/vectors/plugin_ops.h"

#include <functional>
#include <map>
#include <utility>

#include "app/core/core.h"
#include "app/core/plugin_seams.h"
#include "app/errors.h"
#include "app/vectors/project_vectors.h"
#include "base/json_record.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "models/models.h"
#include "plugincontract/problem/problem.h"
#include "vectors/store.h"

namespace zar::app {

namespace {

constexpr size_t kMaxFolderBytes = 2048;
constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxQueryBytes = 512;
constexpr size_t kMaxPathBytes = 2048;
constexpr int64_t kMaxLimit = 100;
constexpr int64_t kMaxK = 200;
constexpr size_t kMaxRows = 100;

Status indexRequired(const vectorPluginArgs& a) {
  if (a.ID.empty()) return Fail(invalidVectorPluginInput("index ID is required"));
  return {};
}

Status optionalPath(const vectorPluginArgs& a) {
  if (!a.Path.empty() && !files::ParseZarPath(a.Path)) return Fail(invalidVectorPluginInput("invalid project path"));
  return {};
}

Status pathRequired(const vectorPluginArgs& a) {
  if (a.Path.empty()) return Fail(invalidVectorPluginInput("project path is required"));
  return optionalPath(a);
}

Status nameRequired(const vectorPluginArgs& a) {
  if (a.Name.empty()) return Fail(invalidVectorPluginInput("model name is required"));
  return {};
}

// Every answer goes out as a JSON value; a list, also an empty one, as an array.
template <class T>
Result<json::Value> answer(const T& v) {
  return json::ToValue(v);
}
template <class T>
Result<json::Value> answer(const std::vector<T>& items) {
  if (items.empty()) return json::Value::MakeArray();
  return json::ToValue(items);
}
template <class T>
Result<json::Value> answer(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return answer(*r);
}

json::Value oneMember(std::string_view name, std::string_view value) {
  return json::Value::MakeObject({{std::string(name), json::Value(std::string(value))}});
}

VectorGraphOpts graphOpts(const vectorPluginArgs& a) {
  VectorGraphOpts o;
  o.K = static_cast<int>(a.K);
  o.MinWeight = a.Min;
  o.Path = a.Path;
  o.View = a.View;
  o.Prefix = a.Prefix;
  o.Cluster = a.Cluster;
  o.Rebuild = a.Rebuild;
  return o;
}

// The two forms of label-apply: one label on one path, or the rows of an index.
Result<json::Value> applyLabels(ProjectVectors& v, const base::Context& ctx, const vectorPluginArgs& a) {
  if (!a.Path.empty() || !a.Name.empty()) {
    ZAR_CHECK(pathRequired(a));
    if (base::TrimUnicodeSpace(a.Name).empty()) return Fail(invalidVectorPluginInput("label name is required"));
    ZAR_CHECK(v.ApplyVectorLabel(ctx, a.Path, a.Name));
    return json::Value::MakeObject({{"path", json::Value(a.Path)}, {"name", json::Value(a.Name)}});
  }
  ZAR_CHECK(indexRequired(a));
  std::vector<FileLabel> rows = a.Rows;
  if (rows.empty()) rows = ZAR_TRY(v.StoredLabelRows(ctx, a.ID));
  ZAR_CHECK(v.ApplyFileLabels(ctx, rows));
  return answer(rows);
}

// A failure the caller's arguments caused, told to the plugin as its mistake; host
// faults stay as they are.
template <class T>
Result<T> callerMistake(Result<T> r, std::initializer_list<const Sentinel*> mistakes) {
  if (r) return r;
  for (const Sentinel* m : mistakes) {
    if (r.error().Is(*m)) return Fail(invalidVectorPluginInput(r.error().Message()));
  }
  return r;
}

using operation =
    std::function<Result<json::Value>(const VectorPluginRooms&, const base::Context&, const vectorPluginArgs&)>;

// A build that is already running is the caller's race with another request, not a
// host fault: it is told as a conflict, which the caller may retry once it ends.
Error busy(const Sentinel& s) { return plugincontract::IssueError("plugin.conflict", s.Text()); }

// The background work of the start operations outlives the plugin call.
base::Context detached(const base::Context& ctx) { return base::WithoutCancel(ctx); }

const std::map<std::string, operation, std::less<>>& operations() {
  using R = const VectorPluginRooms&;
  using C = const base::Context&;
  using A = const vectorPluginArgs&;
  static const std::map<std::string, operation, std::less<>> ops{
      {"status", [](R r, C, A) { return answer(r.vectors.VectorStatus()); }},
      {"create",
       [](R r, C ctx, A a) -> Result<json::Value> {
         vectors::Meta meta = ZAR_TRY(callerMistake(r.vectors.CreateVectorIndex(ctx, a.Folder, a.Name, a.Model),
                                                    {&ErrVectorFolderMissing, &ErrVectorFolderNotDir,
                                                     &ErrModelUnavailable}));
         if (!r.vectors.StartVectorBuild(detached(ctx), meta.ID)) return Fail(busy(ErrVectorBuilding));
         return answer(meta);
       }},
      {"delete",
       [](R r, C ctx, A a) -> Result<json::Value> {
         ZAR_CHECK(indexRequired(a));
         ZAR_CHECK(r.vectors.DeleteVectorIndex(ctx, a.ID));
         return oneMember("deleted", a.ID);
       }},
      {"build",
       [](R r, C ctx, A a) -> Result<json::Value> {
         ZAR_CHECK(indexRequired(a));
         if (!r.vectors.StartVectorBuild(detached(ctx), a.ID)) return Fail(busy(ErrVectorBuilding));
         return answer(r.vectors.VectorStatus());
       }},
      {"stop",
       [](R r, C, A a) -> Result<json::Value> {
         ZAR_CHECK(indexRequired(a));
         // The status keeps the last build's index after it ended: a stop meant for
         // another index is refused either way.
         const std::string building = r.vectors.VectorStatus().ID;
         if (!building.empty() && building != a.ID) {
           return Fail(invalidVectorPluginInput("a different index is building"));
         }
         if (!r.vectors.StopVectorBuild()) return Fail(ErrNoVectorBuild);
         return answer(r.vectors.VectorStatus());
       }},
      {"similar",
       [](R r, C ctx, A a) -> Result<json::Value> {
         ZAR_CHECK(indexRequired(a));
         ZAR_CHECK(pathRequired(a));
         return answer(callerMistake(r.vectors.SearchSimilar(ctx, a.ID, a.Path, static_cast<int>(a.Limit)),
                                     {&vectors::ErrNotFound}));
       }},
      {"related",
       [](R r, C ctx, A a) -> Result<json::Value> {
         ZAR_CHECK(pathRequired(a));
         return r.related(ctx, a.Path);
       }},
      {"graph",
       [](R r, C ctx, A a) -> Result<json::Value> {
         ZAR_CHECK(indexRequired(a));
         ZAR_CHECK(optionalPath(a));
         return answer(r.vectors.VectorGraph(ctx, a.ID, graphOpts(a)));
       }},
      {"graph-build",
       [](R r, C ctx, A a) -> Result<json::Value> {
         ZAR_CHECK(indexRequired(a));
         ZAR_CHECK(optionalPath(a));
         std::optional<GraphStatus> claimed = r.vectors.StartGraphBuild(detached(ctx), a.ID, graphOpts(a));
         if (!claimed) return Fail(busy(ErrGraphBuilding));
         return answer(*claimed);
       }},
      {"graph-status", [](R r, C, A) { return answer(r.vectors.GraphStatus()); }},
      {"labels",
       [](R r, C ctx, A a) -> Result<json::Value> {
         ZAR_CHECK(indexRequired(a));
         std::vector<FileLabel> rows = ZAR_TRY(r.vectors.StoredLabelRows(ctx, a.ID));
         if (rows.empty()) rows = r.vectors.LastLabelRows(a.ID);
         return answer(rows);
       }},
      {"label-start",
       [](R r, C ctx, A a) -> Result<json::Value> {
         ZAR_CHECK(indexRequired(a));
         if (!r.vectors.StartLabelVectors(detached(ctx), a.ID, a.Rebuild)) return Fail(busy(ErrLabelsBuilding));
         return answer(r.vectors.LabelStatus());
       }},
      {"label-apply", [](R r, C ctx, A a) { return applyLabels(r.vectors, ctx, a); }},
      {"label-status", [](R r, C, A) { return answer(r.vectors.LabelStatus()); }},
      {"classify",
       [](R r, C ctx, A a) -> Result<json::Value> {
         ZAR_CHECK(indexRequired(a));
         return answer(r.vectors.ClassifyVectors(ctx, a.ID));
       }},
      {"classify-apply",
       [](R r, C ctx, A a) -> Result<json::Value> {
         ZAR_CHECK(indexRequired(a));
         std::vector<ClassSuggestion> suggestions = ZAR_TRY(r.vectors.ClassifyVectors(ctx, a.ID));
         ZAR_CHECK(r.vectors.ApplyClassSuggestions(ctx, suggestions));
         return answer(suggestions);
       }},
      {"clusters",
       [](R r, C ctx, A a) -> Result<json::Value> {
         ZAR_CHECK(indexRequired(a));
         return answer(r.vectors.ClusterVectors(ctx, a.ID, static_cast<int>(a.K)));
       }},
      {"models", [](R r, C, A) { return answer(r.vectors.Models()); }},
      {"model-add",
       [](R r, C, A a) -> Result<json::Value> {
         ZAR_CHECK(nameRequired(a));
         if (!r.vectors.StartAddModel(a.Name)) return Fail(ErrModelDownloadRunning);
         return answer(r.vectors.ModelStatus());
       }},
      {"model-remove",
       [](R r, C, A a) -> Result<json::Value> {
         ZAR_CHECK(nameRequired(a));
         ZAR_CHECK(r.vectors.RemoveModel(a.Name));
         return oneMember("removed", a.Name);
       }},
      {"model-status", [](R r, C, A) { return answer(r.vectors.ModelStatus()); }},
  };
  return ops;
}

}  // namespace

Error invalidVectorPluginInput(std::string detail) {
  return plugincontract::IssueError("plugin.invalid_input", std::move(detail));
}

Result<vectorPluginArgs> parseVectorPluginArgs(const json::Value& input) {
  auto text = json::Encode(input);
  if (!text) return Fail(invalidVectorPluginInput("input is not valid JSON"));
  vectorPluginArgs a;
  if (Status st = json::Decode(*text, a, json::DecodeOptions{.strict = true}); !st) {
    return Fail(invalidVectorPluginInput(st.error().Message()));
  }
  if (!a.ID.empty() && !vectors::ValidID(a.ID)) return Fail(invalidVectorPluginInput("invalid index ID"));
  if (a.Folder.size() > kMaxFolderBytes || a.Name.size() > kMaxNameBytes || a.Model.size() > kMaxNameBytes ||
      a.Query.size() > kMaxQueryBytes || a.Path.size() > kMaxPathBytes || a.Prefix.size() > kMaxPathBytes) {
    return Fail(invalidVectorPluginInput("a text field is too long"));
  }
  // Written so that a NaN minimum weight is out of range too.
  if (a.Limit < 0 || a.Limit > kMaxLimit || a.K < 0 || a.K > kMaxK || !(a.Min >= 0 && a.Min <= 1)) {
    return Fail(invalidVectorPluginInput("limit, k, or minimum weight is out of range"));
  }
  if (a.Rows.size() > kMaxRows) return Fail(invalidVectorPluginInput("too many label rows"));
  return a;
}

Result<json::Value> vectorPluginOperation(const VectorPluginRooms& rooms, const base::Context& ctx,
                                          std::string_view operation, const json::Value& input) {
  vectorPluginArgs args = ZAR_TRY(parseVectorPluginArgs(input));
  rooms.vectors.followPendingMarker();
  const auto& ops = operations();
  auto op = ops.find(operation);
  if (op == ops.end()) return Fail(invalidVectorPluginInput("unknown vector operation"));
  return op->second(rooms, ctx, args);
}

bool ProjectVectors::VectorPluginActive() {
  return core_.configView()->Features.Enabled("plugins") && core_.plugins().vectorSearchAvailable();
}

std::vector<models::Info> ProjectVectors::Models() { return models::List(core_.Root); }

std::optional<app::GraphStatus> ProjectVectors::StartGraphBuild(const base::Context& ctx, std::string_view id,
                                                                VectorGraphOpts opts) {
  app::GraphStatus claimed;
  {
    std::lock_guard lock(graphMu_);
    if (graphState_.Building) return std::nullopt;
    const base::Time now = base::Time::Now();
    graphState_ = {};
    graphState_.Building = true;
    graphState_.ID = std::string(id);
    graphState_.Phase = "starting";
    graphState_.StartedAt = now;
    graphPhaseAt_ = now;
    claimed = graphState_;
  }
  std::lock_guard lk(graphTask_.mu);
  // The build before has ended its run already: only its return is left.
  if (graphTask_.thread.joinable()) graphTask_.thread.join();
  base::CancelableContext run = base::WithCancel(ctx);
  graphTask_.cancel = run.cancel;
  graphTask_.thread = std::thread([this, run, id = std::string(id), o = std::move(opts)] {
    Result<app::VectorGraph> built = BuildVectorGraph(run.ctx, id, o);
    // A failure before the build began its own run (the index does not open, say)
    // still ends the run this claim started.
    if (!built && GraphStatus().Building) endGraph(&built.error());
    run.cancel();
  });
  return claimed;
}

}  // namespace zar::app
