#include "server/api/executable/executable_guards.h"

#include <utility>

#include "server/server.h"
#include "server/session.h"
#include "users/users.h"

namespace zar::server::api::executable {

net::Handler protectExecutableRun(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    auto id = identityFrom(r);
    if (!id) return net::HttpError(w, "unauthorized: sign in", 401);
    if (!users::Has(id->Caps, "execute")) return net::HttpError(w, "forbidden: missing capability execute", 403);
    next(w, r);
  };
}

net::Handler protectExecutableCheckpointStore(const Server& s, net::Handler next) {
  return s.protect("write", s.mutate(s.protect("read", protectExecutableRun(std::move(next)))));
}

}  // namespace zar::server::api::executable
