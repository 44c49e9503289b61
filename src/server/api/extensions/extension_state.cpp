#include "server/api/extensions/extension_state.h"

#include "app/engine.h"
#include "app/errors.h"
#include "app/extensions/extension_data.h"
#include "base/json.h"
#include "server/api/extensions/extension_manage.h"
#include "server/origin.h"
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

void dataAnswerRecord(net::ResponseWriter& w, const app::ExtensionDataRecord& rec) {
  w.Headers().Set("Cache-Control", "no-store");
  writeJSON(w, rec);
}

}  // namespace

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
  auto rec = e.ExtensionData().ExtensionDataRead(r.PathValue("id"), r.PathValue("scope"), extensionDevelopmentLocal(r.RemoteAddr));
  if (!rec) return writeExtensionDataError(w, rec.error());
  dataAnswerRecord(w, *rec);
}

void handleExtensionDataWrite(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadBody(kExtensionDataBodyCap);
  if (!body) return writeExtensionDataError(w, body.error());
  extensionDataWriteRequest req;
  if (auto st = decodeOneDocument(*body, req, true, "request must contain one JSON document"); !st) {
    return writeExtensionError(w, 400, st.error().Message());
  }
  auto rec = e.ExtensionData().ExtensionDataWrite(r.PathValue("id"), r.PathValue("scope"), req.SchemaVersion,
                                                  req.Value.Text(), req.ExpectedVersion, extensionDevelopmentLocal(r.RemoteAddr));
  if (!rec) return writeExtensionDataError(w, rec.error());
  dataAnswerRecord(w, *rec);
}

void handleExtensionDataClearCache(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  if (r.PathValue("scope") != "cache") {
    return writeExtensionError(w, 400, "only disposable cache data can be cleared");
  }
  if (auto st = e.ExtensionData().ExtensionDataClearCache(r.PathValue("id"), extensionDevelopmentLocal(r.RemoteAddr)); !st) {
    return writeExtensionDataError(w, st.error());
  }
  w.WriteHeader(204);
}

}  // namespace zar::server::api::extensions
