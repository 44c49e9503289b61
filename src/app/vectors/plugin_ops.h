// The one entry point of the built-in vectors plugin: every vector feature of the engine,
// named by an operation and handed one JSON argument object. The arguments are checked
// whole before any operation runs, and their refusals are plugin problems with the code
// "plugin.invalid_input"; refusals that come from the engine's state are plain errors,
// and the called operations' own errors pass through unchanged.
//
// Keeps no state: any number of plugin calls may run it at once. The start operations
// rely on the one-at-a-time guards of the work they start; that work runs under a
// context that keeps the caller's values but is never cancelled, so the plugin call's
// end does not stop it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/vectors/labels.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zar::app {

class ProjectVectors;

// Every operation's arguments in one record; a member it does not name is refused, and
// an absent one keeps its zero value.
struct vectorPluginArgs {
  std::string ID;      // the index
  std::string Folder;  // create
  std::string Name;    // create (display name), model-add, model-remove, label-apply (the label)
  std::string Model;   // create
  std::string Query;   // accepted; no operation reads it
  std::string Path;    // similar, related, graph, graph-build, label-apply
  int64_t Limit = 0;   // similar
  int64_t K = 0;       // clusters, graph, graph-build
  double Min = 0;      // graph, graph-build: the minimum edge weight
  std::string View;
  std::string Prefix;
  std::optional<int64_t> Cluster;  // absent or null: no cluster filter
  bool Rebuild = false;
  bool Apply = false;  // accepted; no operation reads it
  std::vector<FileLabel> Rows;  // label-apply

  static constexpr auto JsonFields() {
    using json::Field;
    using A = vectorPluginArgs;
    return json::Fields(Field("id", &A::ID), Field("folder", &A::Folder), Field("name", &A::Name),
                        Field("model", &A::Model), Field("query", &A::Query), Field("path", &A::Path),
                        Field("limit", &A::Limit), Field("k", &A::K), Field("min", &A::Min), Field("view", &A::View),
                        Field("prefix", &A::Prefix), Field("cluster", &A::Cluster), Field("rebuild", &A::Rebuild),
                        Field("apply", &A::Apply), Field("rows", &A::Rows));
  }
};

// The plugin problem "plugin.invalid_input" with detail.
Error invalidVectorPluginInput(std::string detail);

// The argument object decoded and checked: the decoder's message for a member the record
// does not name (also inside rows) or a value of the wrong type, then the index id, the
// text lengths, the numeric ranges and the number of rows, in that order.
Result<vectorPluginArgs> parseVectorPluginArgs(const json::Value& input);

// What the operations reach: the vector room, and the files related to a path (the
// related-files room stands beside this one and reads it) as their JSON answer.
struct VectorPluginRooms {
  ProjectVectors& vectors;
  std::function<Result<json::Value>(const base::Context& ctx, std::string_view path)> related;
};

// Runs the operation (its name exact) over the checked arguments; its answer is ready to
// be encoded as JSON (an empty list as []).
Result<json::Value> vectorPluginOperation(const VectorPluginRooms& rooms, const base::Context& ctx,
                                          std::string_view operation, const json::Value& input);

}  // namespace zar::app
