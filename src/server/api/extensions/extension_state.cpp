#include "server/api/extensions/extension_state.h"

#include "app/engine.h"
#include "app/errors.h"
#include "app/extensions/extension_data.h"
#include "base/json.h"
#include "net/dial.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::extensions {

namespace {

// The PUT body.
struct extensionDataWriteRequest {
  int64_t SchemaVersion = 0;
  json::Raw Value;
  std::string ExpectedVersion;

  static constexpr auto JsonFields() {
    using json::Field;
    using R = extensionDataWriteRequest;
    return json::Fields(Field("schemaVersion", &R::SchemaVersion), Field("value", &R::Value),
                        Field("expectedVersion", &R::ExpectedVersion));
  }
};

bool dataOnlySpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

void dataAnswerRecord(net::ResponseWriter& w, const app::ExtensionDataRecord& rec) {
  w.Headers().Set("Cache-Control", "no-store");
  writeJSON(w, rec);
}

}  // namespace

bool extensionCallerLocal(const net::Request& r) {
  std::string_view addr = r.RemoteAddr;
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = addr.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  return net::IsLoopbackIP(host);
}

void writeExtensionDataError(net::ResponseWriter& w, const Error& err) {
  int status = 500;
  if (err.Is(net::ErrBodyTooLarge)) {
    status = 413;
  } else if (err.Is(app::ErrExtensionDisabled)) {
    status = 404;
  } else if (err.Is(app::ErrExtensionDataChanged) || err.Is(app::ErrExtensionSchemaMismatch)) {
    status = 409;
  } else if (err.Is(app::ErrExtensionDataTooLarge)) {
    status = 413;
  } else if (err.Is(app::ErrExtensionDataInvalid)) {
    status = 400;
  }
  writeExtensionError(w, status, err.Message());
}

void handleExtensionDataRead(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto rec = e.ExtensionData().ExtensionDataRead(r.PathValue("id"), r.PathValue("scope"), extensionCallerLocal(r));
  if (!rec) return writeExtensionDataError(w, rec.error());
  dataAnswerRecord(w, *rec);
}

void handleExtensionDataWrite(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadBody(kExtensionDataBodyCap);
  if (!body) return writeExtensionDataError(w, body.error());
  if (dataOnlySpace(*body)) return writeExtensionError(w, 400, "EOF");
  const std::string_view first = project::firstJSONValue(*body);
  extensionDataWriteRequest req;
  if (auto st = json::Decode(first, req, {.strict = true}); !st) {
    return writeExtensionError(w, 400, st.error().Message());
  }
  if (!dataOnlySpace(std::string_view(*body).substr(first.size()))) {
    return writeExtensionError(w, 400, "request must contain one JSON document");
  }
  auto rec = e.ExtensionData().ExtensionDataWrite(r.PathValue("id"), r.PathValue("scope"), req.SchemaVersion,
                                                  req.Value.Text(), req.ExpectedVersion, extensionCallerLocal(r));
  if (!rec) return writeExtensionDataError(w, rec.error());
  dataAnswerRecord(w, *rec);
}

void handleExtensionDataClearCache(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  if (r.PathValue("scope") != "cache") {
    return writeExtensionError(w, 400, "only disposable cache data can be cleared");
  }
  if (auto st = e.ExtensionData().ExtensionDataClearCache(r.PathValue("id"), extensionCallerLocal(r)); !st) {
    return writeExtensionDataError(w, st.error());
  }
  w.WriteHeader(204);
}

}  // namespace zar::server::api::extensions
