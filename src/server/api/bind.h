// The binders a family's handler map is written with: a handler id bound to a method
// of the run's Server or of its event streams. The bound handler holds a reference
// to its target, which outlives the routes of the run.
#pragma once

#include "server/api/family.h"
#include "server/events_stream.h"
#include "server/server.h"

namespace zar::server::api {

template <auto Method>
net::Handler OnServer(const Targets& t) {
  return [&s = t.server](net::ResponseWriter& w, net::Request& r) { (s.*Method)(w, r); };
}

template <auto Method>
net::Handler OnEvents(const Targets& t) {
  return [&e = t.events](net::ResponseWriter& w, net::Request& r) { (e.*Method)(w, r); };
}

}  // namespace zar::server::api
