// A route family: the rows of one group of the route table, each with its guard
// chain and its body limit, the family's error writer, the requests it takes before
// the multiplexer does, and the handler map that binds the family's handler ids for
// a serve run. Every family lives in api/<family>/ and is registered by one line of
// the list in families.cpp. Tables are built once and immutable, safe from any thread;
// a run's state (RunState) locks itself.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "net/http.h"
#include "server/route.h"

namespace zar::server {
class Server;
class EventStreams;
}  // namespace zar::server

namespace zar::server::api {

// One row of a family's table, in registration order.
struct Row {
  std::string_view Method;  // "" for the catch-all
  std::string_view Path;
  std::string_view Handler;   // the handler id
  std::vector<Guard> Guards;  // outermost first
  BodyLimit Limit = BodyLimit::kDefault;
  OversizeReply Oversize = OversizeReply::kPlainText;
  // False for a route that only a claim of its family reaches.
  bool Registered = true;
  // True for a handler that writes nothing a folder watch vouches for (the
  // configuration, the account file, the sync store), so one request may ask each
  // watch once for all its checks.
  bool WritesNothing = false;
};

// What the families keep for one serve run (the WOPI sessions, the progress of tagged
// uploads): each kind is made once per run, by the first binder of a family that asks
// for it, and the bound handlers hold it as long as they live. Safe from any thread.
class RunState {
 public:
  // The run's T, made now when this run has none yet.
  template <class T>
  std::shared_ptr<T> Of() {
    std::lock_guard lock(mu_);
    auto& slot = made_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

 private:
  std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> made_;  // guarded by mu_; by kind
};

// What the handlers of a serve run are bound to. One Targets (and its copies) per run,
// so every family of the run finds the same state.
struct Targets {
  Server& server;
  EventStreams& events;
  std::shared_ptr<RunState> state = std::make_shared<RunState>();
};

// One entry of a handler map: the id and how its handler is bound.
struct Binding {
  std::string_view Handler;
  net::Handler (*Bind)(const Targets& targets);
};

// The path value a claim sets before its handler runs: a name and the value.
using ClaimedValue = std::pair<std::string_view, std::string>;

// A request the family takes before the multiplexer cleans or matches its path: the
// row that serves it, named by method and path, and the test of the raw request.
struct Claim {
  std::string_view Method;
  std::string_view Path;
  // The path value to set when r is the family's, else nothing.
  std::optional<ClaimedValue> (*Take)(const net::Request& r);
};

// The rows and handler map of one room of a family that is split by room.
struct RowTable {
  std::vector<Row> Rows;
  std::vector<Binding> Handlers;
};

struct Family {
  RouteFamily Id;
  std::vector<Row> Rows;
  // The ids this family serves; an id missing here answers 501 "not implemented".
  std::vector<Binding> Handlers;
  ErrorWriter Errors = ErrorWriter::kPlainText;
  // Rows placed after every family's rows (the catch-all, the stage refresh), in the
  // order of the family list.
  std::vector<Row> Trailing;
  // Tried in order, after the body limit and before the multiplexer.
  std::vector<Claim> Claims;
};

// The family id made of room tables: their rows and handler maps in the order given.
Family Joined(RouteFamily id, std::initializer_list<const RowTable*> rooms);

// Every family in registration order.
const std::vector<const Family*>& Families();

// The handler bound to id by the family maps, or an empty function.
net::Handler Bound(const Targets& targets, std::string_view id);

// The shorthands the rows are written with.
inline Guard Feature(std::string_view key) { return {GuardKind::kRequireFeature, key}; }
inline Guard Protect(std::string_view capability) { return {GuardKind::kProtect, capability}; }
inline Guard Mutate() { return {GuardKind::kMutate, {}}; }
inline Guard PluginProtect(std::string_view capability) { return {GuardKind::kPluginProtect, capability}; }
inline Guard Plain(GuardKind kind) { return {kind, {}}; }

}  // namespace zar::server::api
