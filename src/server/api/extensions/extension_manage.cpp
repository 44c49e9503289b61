#include "server/api/extensions/extension_manage.h"

#include <algorithm>

#include "app/engine.h"
#include "app/extensions/project_extensions.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "server/api/project/conventions.h"
#include "server/origin.h"
#include "server/respond.h"

namespace zar::server::api::extensions {

namespace ext = ::zar::extensions;

namespace {

constexpr std::string_view kLocalOnly = "extension development is local-only";
constexpr std::string_view kExtensionMediaType = "application/vnd.zar.extension+zip";

struct extensionListBody {
  std::string Schema;
  std::vector<ext::Record> Extensions;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("schema", &extensionListBody::Schema), Field("extensions", &extensionListBody::Extensions));
  }
};

struct extensionPackagesBody {
  std::string Schema = "zar.extension.http.packages/v1";
  std::vector<ext::PackageInfo> Packages;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("schema", &extensionPackagesBody::Schema),
                        Field("packages", &extensionPackagesBody::Packages));
  }
};

struct extensionInstallBody {
  std::string Schema = "zar.extension.http.stage/v1";
  ext::PackageInfo Info;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("schema", &extensionInstallBody::Schema), Field("info", &extensionInstallBody::Info));
  }
};

struct extensionMutationBody {
  std::string Schema = "zar.extension.http.mutation/v1";
  std::string ID;
  bool Enabled = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using B = extensionMutationBody;
    return json::Fields(Field("schema", &B::Schema), Field("id", &B::ID), Field("enabled", &B::Enabled));
  }
};

struct extensionRemoveBody {
  std::string Schema = "zar.extension.http.mutation/v1";
  std::string ID;
  bool Removed = true;
  static constexpr auto JsonFields() {
    using json::Field;
    using B = extensionRemoveBody;
    return json::Fields(Field("schema", &B::Schema), Field("id", &B::ID), Field("removed", &B::Removed));
  }
};

struct extensionGrantsBody {
  std::string Schema = "zar.extension.http.mutation/v1";
  std::string ID;
  std::optional<std::vector<std::string>> Origins;  // null when the request carried none
  static constexpr auto JsonFields() {
    using json::Field;
    using B = extensionGrantsBody;
    return json::Fields(Field("schema", &B::Schema), Field("id", &B::ID), Field("origins", &B::Origins));
  }
};

struct extensionInstallRequest {
  std::string StageToken;
  std::string Package;
  std::string ArchiveDigest;
  static constexpr auto JsonFields() {
    using json::Field;
    using R = extensionInstallRequest;
    return json::Fields(Field("stage_token", &R::StageToken), Field("package", &R::Package),
                        Field("archive_digest", &R::ArchiveDigest));
  }
};

struct extensionDevelopmentRequest {
  std::string Source;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("source", &extensionDevelopmentRequest::Source));
  }
};

struct extensionDevelopmentBody {
  std::string Schema = "zar.extension.http.mutation/v1";
  std::string ID;
  bool Attached = true;
  static constexpr auto JsonFields() {
    using json::Field;
    using B = extensionDevelopmentBody;
    return json::Fields(Field("schema", &B::Schema), Field("id", &B::ID), Field("attached", &B::Attached));
  }
};

struct extensionGrantRequest {
  std::optional<std::vector<std::string>> Origins;
  static constexpr auto JsonFields() { return json::Fields(json::Field("origins", &extensionGrantRequest::Origins)); }
};

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

void writeStage(net::ResponseWriter& w, const ext::PackageStage& stage) { writeJSON(w, extensionStageBodyFrom(stage)); }

}  // namespace

bool onlySpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }
std::string_view firstDocument(std::string_view body) { return project::firstJSONValue(body); }

Result<std::optional<std::vector<std::string>>> readExtensionGrants(net::ResponseWriter&, net::Request& r) {
  std::string body = ZAR_TRY(r.ReadBody(kExtensionGrantBodyCap));
  if (onlySpace(body)) return std::optional<std::vector<std::string>>{};
  extensionGrantRequest req;
  ZAR_CHECK(decodeOneDocument(body, req, true, "grant request must contain one JSON document"));
  return std::move(req.Origins);
}

extensionStageBody extensionStageBodyFrom(const ext::PackageStage& stage) {
  extensionStageBody body;
  body.StageToken = stage.Token;
  body.ArchiveDigest = stage.ArchiveDigest;
  if (!stage.ExpiresAt.IsZero()) body.ExpiresAt = base::FormatRfc3339(stage.ExpiresAt);
  body.Info = stage.Info;
  return body;
}

void handleExtensionsList(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto records = e.Extensions().extensionRecords(extensionDevelopmentLocal(r.RemoteAddr));
  if (!records) return writeExtensionError(w, 500, records.error().Message());
  writeJSON(w, extensionListBody{.Schema = "zar.extension.http.list/v1", .Extensions = std::move(*records)});
}

void handleExtensionDevelopment(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  if (!extensionDevelopmentLocal(r.RemoteAddr)) return net::HttpError(w, kLocalOnly, 403);
  auto records = e.Extensions().ExtensionDevelopment();
  if (!records) return writeExtensionError(w, 500, records.error().Message());
  w.Headers().Set("Cache-Control", "no-store");
  writeJSON(w, extensionListBody{.Schema = "zar.extension.development/v1", .Extensions = std::move(*records)});
}

// A link serves a folder of the server's own machine, so only a caller on that machine
// may name one, as only such a caller is shown the links.
void handleExtensionDevelopmentAttach(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  if (!extensionDevelopmentLocal(r.RemoteAddr)) return net::HttpError(w, kLocalOnly, 403);
  auto body = r.ReadBody(kExtensionDevelopmentBodyCap);
  if (!body) return writeExtensionError(w, 400, "invalid development link request: " + body.error().Message());
  extensionDevelopmentRequest req;
  if (auto st = decodeOneDocument(*body, req, true, "development link request must contain one JSON document"); !st) {
    return writeExtensionError(w, 400, "invalid development link request: " + st.error().Message());
  }
  if (req.Source.empty()) return writeExtensionError(w, 400, "invalid development link request: source is required");
  auto id = e.Extensions().AttachDevelopment(req.Source);
  if (!id) return writeExtensionError(w, 400, id.error().Message());
  writeJSON(w, extensionDevelopmentBody{.ID = std::move(*id)});
}

void handleExtensionDevelopmentDetach(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  if (!extensionDevelopmentLocal(r.RemoteAddr)) return net::HttpError(w, kLocalOnly, 403);
  const std::string id = r.PathValue("id");
  if (auto st = e.Extensions().DetachDevelopment(id); !st) return writeExtensionError(w, 400, st.error().Message());
  writeJSON(w, extensionRemoveBody{.ID = id});
}

void handleExtensionPackages(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  auto packages = e.Extensions().ExtensionPackages();
  if (!packages) return writeExtensionError(w, 500, packages.error().Message());
  writeJSON(w, extensionPackagesBody{.Packages = std::move(*packages)});
}

void handleExtensionStage(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto type = mediaTypeOf(r.Headers.Get("Content-Type"));
  if (!type || (*type != kExtensionMediaType && *type != "application/zip" && *type != "application/octet-stream")) {
    return writeExtensionError(w, 400, Sprintf("Content-Type must be %s or application/zip", kExtensionMediaType));
  }
  const std::string too_large = Sprintf("compressed upload exceeds %d bytes", kExtensionStageBytes);
  if (r.ContentLength > kExtensionStageBytes) return writeExtensionError(w, 413, too_large);
  project::boundedBody upload(r, kExtensionStageBytes);
  auto stage = e.Extensions().StageExtensionPackage(&upload);
  if (!stage) {
    if (stage.error().Is(net::ErrBodyTooLarge)) return writeExtensionError(w, 413, too_large);
    return writeExtensionError(w, 400, stage.error().Message());
  }
  writeStage(w, *stage);
}

void handleExtensionStageGet(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto stage = e.Extensions().InspectExtensionPackage(r.PathValue("token"));
  if (!stage) return writeExtensionError(w, 404, stage.error().Message());
  writeStage(w, *stage);
}

void handleExtensionInstall(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string body = project::readBodyPrefix(r, kExtensionInstallBodyCap);
  extensionInstallRequest req;
  // Only the first document counts, and members besides the three are ignored.
  if (auto st = decodeOneDocument(firstDocument(body), req, false, ""); !st) {
    return writeExtensionError(w, 400, "invalid install request: " + st.error().Message());
  }
  auto info = e.Extensions().InstallExtensionPackage(r.PathValue("id"), req.StageToken, req.Package,
                                                     req.ArchiveDigest);
  if (!info) return writeExtensionError(w, 400, info.error().Message());
  writeJSON(w, extensionInstallBody{.Info = std::move(*info)});
}

void handleExtensionMutation(app::Engine& e, net::ResponseWriter& w, net::Request& r, bool enable) {
  auto origins = readExtensionGrants(w, r);
  if (!origins) return writeExtensionError(w, 400, origins.error().Message());
  const std::string id = r.PathValue("id");
  auto st = e.Extensions().SetExtensionEnabledWithOrigins(id, enable, origins->value_or(std::vector<std::string>{}),
                                                          extensionDevelopmentLocal(r.RemoteAddr));
  if (!st) {
    const std::string& text = st.error().Message();
    const bool refused =
        containsAny(text, {"not found", "invalid", "disabled", "approval", "approve", "network origin"});
    return writeExtensionError(w, refused ? 400 : 500, text);
  }
  writeJSON(w, extensionMutationBody{.ID = id, .Enabled = enable});
}

void handleExtensionEnable(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  handleExtensionMutation(e, w, r, true);
}

void handleExtensionDisable(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  handleExtensionMutation(e, w, r, false);
}

void handleExtensionGrants(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto origins = readExtensionGrants(w, r);
  if (!origins) return writeExtensionError(w, 400, origins.error().Message());
  const std::string id = r.PathValue("id");
  auto st = e.Extensions().SetExtensionOrigins(id, origins->value_or(std::vector<std::string>{}),
                                               extensionDevelopmentLocal(r.RemoteAddr));
  if (!st) return writeExtensionError(w, 400, st.error().Message());
  writeJSON(w, extensionGrantsBody{.ID = id, .Origins = std::move(*origins)});
}

void handleExtensionRemove(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  if (auto st = e.Extensions().RemoveExtensionPackage(id); !st) {
    return writeExtensionError(w, 400, st.error().Message());
  }
  writeJSON(w, extensionRemoveBody{.ID = id});
}

}  // namespace zar::server::api::extensions
