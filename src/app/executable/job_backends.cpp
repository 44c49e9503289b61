#include "app/executable/job_backends.h"

#include "app/errors.h"
#include "app/executable/operations.h"
#include "plugins/host/host.h"

namespace zar::app {

Result<plugins::ExtractJobUnitResult> EngineJobExtract::ExtractJobUnit(const base::Context& ctx,
                                                                       const plugins::ExtractJobUnitRequest& req) {
  if (!ops_) return Fail(plugins::PluginsNotLoaded());
  Result<std::string> wrote = ops_->ExtractExecutable(ctx, req.SourcePath, req.SourceSHA256, req.EntryID,
                                                      req.Representation, req.Dest, false);
  plugins::ExtractJobUnitResult out;
  if (wrote) {
    out.Path = std::move(*wrote);
  } else if (wrote.error().Is(ErrDestinationExists)) {
    out.Path = req.Dest;
    out.Skipped = true;
  } else {
    out.Failed = true;
    out.ErrDetail = wrote.error().Message();
  }
  return out;
}

Result<executable::Manifest> EngineJobInspect::InspectExecutable(const base::Context& ctx, std::string_view path) {
  if (!ops_) return Fail(plugins::PluginsNotLoaded());
  TracedInspect traced = ZAR_TRY(ops_->InspectExecutableTraced(ctx, path));
  return std::move(traced.Manifest);
}

}  // namespace zar::app
