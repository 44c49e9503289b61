// The management routes of UI extensions: the joined list and the development links,
// the package folder, staging an uploaded package and looking it up, installing,
// enabling and disabling with the approval of declared hosts, grants and removal. Each
// handler reads path values and a small body, calls one engine operation and answers a
// JSON document naming its schema, or the family's error record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "extensions/package.h"
#include "extensions/registry.h"
#include "net/http.h"

namespace zar::app {
class Engine;
}
namespace zar::server {
class Server;
}

namespace zar::server::api::extensions {

// An uploaded package is read no further than this.
inline constexpr int64_t kExtensionStageBytes = 33554432;
// The install request is decoded from this much of the body.
inline constexpr size_t kExtensionInstallBodyCap = 1048576;
// A development link's body (the folder's path) may be no longer than this.
inline constexpr size_t kExtensionDevelopmentBodyCap = 16384;
// A grant or enable body may be no longer than this.
inline constexpr size_t kExtensionGrantBodyCap = 16384;

// The origins of an enable, disable or grant body: none (nullopt) for an empty body or
// one without `origins`; refused beyond kExtensionGrantBodyCap, for another member, or
// with more than white space after the document.
Result<std::optional<std::vector<std::string>>> readExtensionGrants(net::ResponseWriter& w, net::Request& r);

// The first JSON document of body into out: "EOF" for white space alone, the decoder's
// text for a bad document, `trailing` when anything but white space follows it.
template <class T>
Status decodeOneDocument(std::string_view body, T& out, bool strict, std::string_view trailing);

struct extensionStageBody {
  std::string Schema = "zar.extension.http.stage/v1";
  std::string StageToken;
  std::string ArchiveDigest;
  std::string ExpiresAt;  // whole seconds, UTC; empty for a zero time
  ::zar::extensions::PackageInfo Info;

  static constexpr auto JsonFields() {
    using json::Field;
    using B = extensionStageBody;
    return json::Fields(Field("schema", &B::Schema), Field("stage_token", &B::StageToken),
                        Field("archive_digest", &B::ArchiveDigest), Field("expires_at", &B::ExpiresAt, json::OmitEmpty),
                        Field("info", &B::Info));
  }
};
extensionStageBody extensionStageBodyFrom(const ::zar::extensions::PackageStage& stage);

void handleExtensionsList(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExtensionDevelopment(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExtensionDevelopmentAttach(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExtensionDevelopmentDetach(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExtensionPackages(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExtensionStage(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExtensionStageGet(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExtensionInstall(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExtensionMutation(app::Engine& e, net::ResponseWriter& w, net::Request& r, bool enable);
void handleExtensionEnable(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExtensionDisable(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExtensionGrants(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);
void handleExtensionRemove(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r);

// --- template definitions ---

bool onlySpace(std::string_view s);
std::string_view firstDocument(std::string_view body);

template <class T>
Status decodeOneDocument(std::string_view body, T& out, bool strict, std::string_view trailing) {
  if (onlySpace(body)) return Fail("EOF");
  const std::string_view first = firstDocument(body);
  ZAR_CHECK(json::Decode(first, out, {.strict = strict}));
  if (!onlySpace(body.substr(first.size()))) return Fail(std::string(trailing));
  return {};
}

}  // namespace zar::server::api::extensions
