#include "server/api/extensions/extensions.h"

namespace zar::server::api::extensions {

// Serves no handler until the family's subsystem exists: every row answers 501 "not implemented".
const Family& Table() {
  static const Family family{.Id = RouteFamily::kExtensions, .Rows = {
    {"GET", "/api/v1/extensions", "handleExtensionsList", {Protect("read")}},
    {"GET", "/api/v1/extensions/development", "handleExtensionDevelopment", {Protect("read")}},
    {"GET", "/api/v1/extensions/packages", "handleExtensionPackages", {Protect("read")}},
    {"GET", "/api/v1/extensions/stages/{token}", "handleExtensionStageGet", {Protect("read")}},
    {"POST", "/api/v1/extensions/stages", "handleExtensionStage", {Protect("write"), Mutate()}, BodyLimit::kExtensionStage,
     OversizeReply::kExtensionUpload},
    {"POST", "/api/v1/extensions/{id}/install", "handleExtensionInstall", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/extensions/{id}/enable", "handleExtensionEnable", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/extensions/{id}/disable", "handleExtensionDisable", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/extensions/{id}/network/grants", "handleExtensionGrants", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/extensions/{id}/network/bytes", "handleExtensionNetworkBytes", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/extensions/{id}/network/file", "handleExtensionNetworkFile", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/extensions/{id}/data/{scope}", "handleExtensionDataRead", {Protect("read")}},
    {"PUT", "/api/v1/extensions/{id}/data/{scope}", "handleExtensionDataWrite", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/extensions/{id}/data/{scope}", "handleExtensionDataClearCache", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/extensions/{id}", "handleExtensionRemove", {Protect("write"), Mutate()}},
    {"GET", "/runtime/extensions/{id}/{path...}", "handleExtensionAsset", {Protect("read")}},
  }, .Errors = ErrorWriter::kExtensionError};
  return family;
}

}  // namespace zar::server::api::extensions
