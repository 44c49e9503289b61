// A route family: the rows of one group of the route table, each with its guard
// chain, and the handler map that binds the family's handler ids to the server of a
// serve run. Every family lives in api/<family>/ and is registered by one line of
// the list in families.cpp. Tables are built once and immutable, safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "net/http.h"
#include "server/routes.h"

namespace zar::server {
class Server;
class EventStreams;
}  // namespace zar::server

namespace zar::server::api {

// One row of a family's table, in registration order.
struct Row {
  std::string_view Method;  // "" for the catch-all
  std::string_view Path;
  std::string_view Handler;  // the handler id
  std::vector<Guard> Guards;  // outermost first
};

// What the handlers of a serve run are bound to.
struct Targets {
  Server& server;
  EventStreams& events;
};

// One entry of a handler map: the id and how its handler is bound.
struct Binding {
  std::string_view Handler;
  net::Handler (*Bind)(const Targets& targets);
};

struct Family {
  RouteFamily Id;
  std::vector<Row> Rows;
  // The ids this family serves; an id missing here answers 501 "not implemented".
  std::vector<Binding> Handlers;
};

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
