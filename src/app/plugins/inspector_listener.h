// The plugin inspectors of a volume scan: once the walk has written its rows, the
// enabled plugins' inspectors run on the files whose rows are not current.
#pragma once

#include "app/index/listener.h"

namespace zar::app {

class ProjectPlugins;

class PluginInspectorListener final : public IndexListener {
 public:
  explicit PluginInspectorListener(ProjectPlugins& plugins) : plugins_(plugins) {}
  // Sets the scanner's plugin-inspector hook while the host is loaded.
  void prepareWalk(files::Scanner& sc, const ScanWalk& walk) override;

 private:
  ProjectPlugins& plugins_;
};

}  // namespace zar::app
