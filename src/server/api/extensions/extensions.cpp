#include "server/api/extensions/extensions.h"

#include "server/api/extensions/extension_assets.h"
#include "server/api/extensions/extension_manage.h"
#include "server/api/extensions/extension_network.h"
#include "server/api/extensions/extension_state.h"
#include "server/api/project/conventions.h"

namespace zar::server::api::extensions {

const Family& Table() {
  static const Family family{.Id = RouteFamily::kExtensions, .Rows = {
    {"GET", "/api/v1/extensions", "handleExtensionsList", {Protect("read")}},
    {"GET", "/api/v1/extensions/development", "handleExtensionDevelopment", {Protect("read")}},
    {"POST", "/api/v1/extensions/development", "handleExtensionDevelopmentAttach", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/extensions/development/{id}", "handleExtensionDevelopmentDetach", {Protect("write"), Mutate()}},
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
  }, .Handlers = {
    {"handleExtensionsList", project::OnEngine<handleExtensionsList>},
    {"handleExtensionDevelopment", project::OnEngine<handleExtensionDevelopment>},
    {"handleExtensionDevelopmentAttach", project::OnEngine<handleExtensionDevelopmentAttach>},
    {"handleExtensionDevelopmentDetach", project::OnEngine<handleExtensionDevelopmentDetach>},
    {"handleExtensionPackages", project::OnEngine<handleExtensionPackages>},
    {"handleExtensionStageGet", project::OnEngine<handleExtensionStageGet>},
    {"handleExtensionStage", project::OnEngine<handleExtensionStage>},
    {"handleExtensionInstall", project::OnEngine<handleExtensionInstall>},
    {"handleExtensionEnable", project::OnEngine<handleExtensionEnable>},
    {"handleExtensionDisable", project::OnEngine<handleExtensionDisable>},
    {"handleExtensionGrants", project::OnEngine<handleExtensionGrants>},
    {"handleExtensionNetworkBytes", project::OnEngine<handleExtensionNetworkBytes>},
    {"handleExtensionNetworkFile", project::OnEngine<handleExtensionNetworkFile>},
    {"handleExtensionDataRead", project::OnEngine<handleExtensionDataRead>},
    {"handleExtensionDataWrite", project::OnEngine<handleExtensionDataWrite>},
    {"handleExtensionDataClearCache", project::OnEngine<handleExtensionDataClearCache>},
    {"handleExtensionRemove", project::OnEngine<handleExtensionRemove>},
    {"handleExtensionAsset", project::OnEngine<handleExtensionAsset>},
  }, .Errors = ErrorWriter::kExtensionError};
  return family;
}

}  // namespace zar::server::api::extensions
