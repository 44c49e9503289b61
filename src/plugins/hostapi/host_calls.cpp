#include "plugins/hostapi/host_calls.h"

#include "plugins/hostapi/file_write.h"
#include "plugins/hostapi/files_find.h"
#include "plugins/hostapi/files_read.h"
#include "plugins/hostapi/index_lists.h"
#include "plugins/hostapi/media_pages.h"
#include "plugins/hostapi/page_blobs.h"
#include "plugins/hostapi/vectors.h"
#include "plugins/runtime/dispatcher.h"

namespace zar::plugins::hostapi {

using runtime::HostCallAnswer;
using runtime::HostCallRequest;

Status RegisterHostCalls(HostApiHost& host, runtime::HostCallTable& table) {
  // The engine fills its readers in after the host is built; the routes keep the slots,
  // not what they held then.
  const EngineServices& services = host.Services();
  const runtime::GrantReader& grants = host;
  ProjectContent content{services, host.ProjectRoot()};
  ZAR_CHECK(table.Register("project.files.read-selected", [&grants, content](const HostCallRequest& c)
                                                              -> Result<HostCallAnswer> {
    // Looked up again: the registry may have changed since the request was checked.
    GrantLookup grant = grants.lookupGrant(c.PluginID, c.ContentDigest, c.Capability);
    if (!grant.Found) return runtime::notGrantedAnswer(c.Capability);
    json::Value scope = anyMapObject(grant.Scope);
    return dispatchProjectFilesReadSelectedHostCall(content, c.ctx, grant.Capability, &scope, c.Operation, c.Request);
  }));
  ZAR_CHECK(table.Register("project.files.find", [&services](const HostCallRequest& c) {
    return dispatchProjectFilesFindHostCall(services, c.ctx, c.Operation, c.Request);
  }));
  ZAR_CHECK(table.Register("project.files.write", [&host, &services](const HostCallRequest& c)
                                                      -> Result<HostCallAnswer> {
    auto grant = lookupEffectiveFileWriteGrant(host, c.PluginID, c.ContentDigest);
    if (!grant) return runtime::hostProblemFromError(&grant.error());
    return dispatchProjectFilesWriteHostCall(services, c.ctx, grant->Capability, grant->Scope, c.Operation, c.Request);
  }));
  ZAR_CHECK(table.Register("project.index.hash-groups", [&services](const HostCallRequest& c) {
    return dispatchProjectIndexHashGroupsHostCall(services, c.ctx, c.Operation, c.Request);
  }));
  ZAR_CHECK(table.Register("project.index.media-list", [&services](const HostCallRequest& c) {
    return dispatchProjectIndexMediaListHostCall(services, c.ctx, c.Operation, c.Request);
  }));
  ZAR_CHECK(table.Register("project.media.page", [&host, &services](const HostCallRequest& c) {
    MediaParts parts{services, sharedPageBlobsOf(host)};
    return dispatchProjectMediaPageHostCall(parts, c.ctx, c.PluginID, c.ContentDigest, c.Operation, c.Request);
  }));
  ZAR_CHECK(table.Register("project.media.video", [&host, &services](const HostCallRequest& c) {
    MediaParts parts{services, sharedPageBlobsOf(host)};
    return dispatchProjectMediaVideoHostCall(parts, c.ctx, c.PluginID, c.ContentDigest, c.Operation, c.Request);
  }));
  ZAR_CHECK(table.Register("project.vectors.read", [&services](const HostCallRequest& c) {
    return dispatchProjectVectorsReadHostCall(services, c.ctx, c.Operation, c.Request);
  }));
  ZAR_CHECK(table.Register("project.vectors.manage", [&services](const HostCallRequest& c) {
    return dispatchProjectVectorsManageHostCall(services, c.ctx, c.Operation, c.Request);
  }));
  return {};
}

}  // namespace zar::plugins::hostapi
