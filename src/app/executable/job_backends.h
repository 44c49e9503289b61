// The plugin host's two callbacks into the executable previews, for extract-all jobs:
// the extraction of one unit (never replacing a file, never choosing another name) and
// the inspection by which a submission without an entry list picks its entries. Each
// holds only the engine's executable operations, which outlive the host's job runner;
// made without them (a host without an engine), both answer "plugin.not_found"
// "plugins not loaded". Safe from several job tasks at once.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "executable/manifest.h"
#include "plugins/host/services.h"

namespace zar::app {

class ExecutableOperations;

class EngineJobExtract final : public plugins::JobExtractBackend {
 public:
  explicit EngineJobExtract(ExecutableOperations* ops) : ops_(ops) {}
  // A destination that exists is Skipped, any other failure Failed with its message;
  // the error only without an engine.
  Result<plugins::ExtractJobUnitResult> ExtractJobUnit(const base::Context& ctx,
                                                       const plugins::ExtractJobUnitRequest& req) override;

 private:
  ExecutableOperations* ops_;
};

class EngineJobInspect final : public plugins::JobInspectBackend {
 public:
  explicit EngineJobInspect(ExecutableOperations* ops) : ops_(ops) {}
  Result<executable::Manifest> InspectExecutable(const base::Context& ctx, std::string_view path) override;

 private:
  ExecutableOperations* ops_;
};

}  // namespace zar::app
