// The plugin inspectors of a volume scan (inspector_listener.h).
#include "app/plugins/inspector_listener.h"

#include "app/plugins/project_plugins.h"
#include "files/scan/scanner.h"
#include "plugins/contrib/inspector_results.h"
#include "plugins/host/host.h"

namespace zar::app {

void PluginInspectorListener::prepareWalk(files::Scanner& sc, const ScanWalk&) {
  std::shared_ptr<plugins::Host> host = plugins_.host();
  if (!host) return;
  sc.OnPluginInspectors = [host](const base::Context& ctx, const std::vector<files::Record>& records) {
    plugins::contrib::RunScanInspectors(host.get(), ctx, records);
  };
  // Without an inspector to run, the scan need not read every stored row for the hook.
  sc.PluginInspectorsWanted = [host] { return plugins::contrib::HasScanInspectors(host.get()); };
}

}  // namespace zar::app
