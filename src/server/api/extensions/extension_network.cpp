#include "server/api/extensions/extension_network.h"

#include <unistd.h>

#include <cerrno>

#include "app/binary/binary_transactions.h"
#include "app/engine.h"
#include "app/extensions/extension_network.h"
#include "base/json.h"
#include "server/api/extensions/extension_manage.h"
#include "server/api/project/conventions.h"
#include "server/origin.h"
#include "server/respond.h"

namespace zar::server::api::extensions {

namespace {

struct fetchRequestBody {
  std::string URL;
  std::string Path;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("url", &fetchRequestBody::URL),
                        Field("path", &fetchRequestBody::Path, json::OmitEmpty));
  }
};

// The last line of a save.
struct fetchSaveFailed {
  std::string Phase = "failed";
  std::string Error;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("phase", &fetchSaveFailed::Phase), json::Field("error", &fetchSaveFailed::Error));
  }
};
struct fetchSaveComplete {
  std::string Phase = "complete";
  app::BinarySaveResult Result;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("phase", &fetchSaveComplete::Phase), json::Field("result", &fetchSaveComplete::Result));
  }
};

// One compact line, sent at once.
template <class T>
void fetchWriteLine(net::ResponseWriter& w, const T& v) {
  auto text = json::Encode(v);
  if (!text) return;
  (void)w.Write(*text + "\n");
  (void)w.Flush();
}

}  // namespace

Result<extensionNetworkRequest> readExtensionNetworkRequest(net::ResponseWriter&, net::Request& r) {
  std::string body = ZAR_TRY(r.ReadBody(kExtensionNetworkBodyCap));
  fetchRequestBody req;
  ZAR_CHECK(decodeOneDocument(body, req, true, "request must contain one JSON document"));
  if (req.URL.empty()) return Fail("URL is required");
  return extensionNetworkRequest{std::move(req.URL), std::move(req.Path)};
}

void handleExtensionNetworkBytes(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto req = readExtensionNetworkRequest(w, r);
  if (!req || !req->Path.empty()) return project::writeText(w, 400, "read requires a URL only");
  auto fetched = e.ExtensionNetwork().FetchExtensionBytes(r.Context(), r.PathValue("id"), req->URL,
                                                           extensionDevelopmentLocal(r.RemoteAddr));
  if (!fetched) return project::writeText(w, 400, fetched.error().Message());
  // The spool goes with `fetched`, whether the copy to the browser completes or not.
  app::ExtensionFetchedBytes& f = **fetched;
  project::extendBinaryDeadline(w, false);
  net::Header& h = w.Headers();
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Disposition", "attachment");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Length", std::to_string(f.Size));
  if (!f.ContentType.empty()) h.Set("X-Zar-Source-Type", f.ContentType);
  if (!f.FinalURL.empty()) h.Set("X-Zar-Final-URL", f.FinalURL);
  w.WriteHeader(200);
  if (r.Method == "HEAD") return;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(f.File(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failure mid-way leaves the client a short body
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
}

void handleExtensionNetworkFile(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto req = readExtensionNetworkRequest(w, r);
  if (!req || req->Path.empty()) return project::writeText(w, 400, "save requires a URL and path");
  project::extendBinaryDeadline(w, false);
  w.Headers().Set("Content-Type", "application/x-ndjson; charset=utf-8");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  // From here on failures are told in the last line, never by the status.
  fetchWriteLine(w, app::BinaryProgress{.ID = "", .Phase = "connecting", .Received = 0, .Total = 0});
  auto report = [&w](std::string_view id, std::string_view phase, int64_t received, int64_t total) {
    fetchWriteLine(w, app::BinaryProgress{.ID = std::string(id), .Phase = std::string(phase), .Received = received,
                                     .Total = total});
  };
  auto [result, st] = e.ExtensionNetwork().FetchExtensionToFile(r.Context(), r.PathValue("id"), req->URL,
                                                                req->Path, report, extensionDevelopmentLocal(r.RemoteAddr));
  if (!st) return fetchWriteLine(w, fetchSaveFailed{.Error = st.error().Message()});
  fetchWriteLine(w, fetchSaveComplete{.Result = std::move(result)});
}

}  // namespace zar::server::api::extensions
