// Remote sync: remotes, bindings, listeners, runs and progress under /api/v1/sync/, each
// handler one engine call, engine errors as plain text with the status their value
// chooses. No answer carries a credential.
#pragma once

#include <optional>
#include <string>

#include "app/sync/project_sync.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "server/api/family.h"

namespace zar::server::api::sync {

// The family's rows, in registration order, and its handler map.
const Family& Table();

// An engine error: 404, 409 or 400 for the values the family knows, else writeErr.
void writeSyncErr(net::ResponseWriter& w, const Error& err);

// The body of a listener POST or PATCH; an absent "enabled" stays apart from false.
struct listenerWrite {
  std::string Name, Path, Prefix;
  std::optional<bool> Enabled;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("name", &listenerWrite::Name), Field("path", &listenerWrite::Path),
                        Field("prefix", &listenerWrite::Prefix), Field("enabled", &listenerWrite::Enabled));
  }
};

Status decodeRemoteWrite(net::Request& r, app::RemoteInput& out);
Status decodeListenerWrite(net::Request& r, listenerWrite& out);

}  // namespace zar::server::api::sync
