// The scanner set-up shared by volume scans and Apply's one-file inspections.
#include "app/index/scanning.h"

#include "app/core/core.h"
#include "app/index/listener.h"
#include "base/fsutil.h"
#include "files/docs/article.h"
#include "files/scan/inspectors.h"
#include "files/refs/link_index.h"
#include "files/scan/scanner.h"
#include "media/inspectors.h"

namespace zar::app {

std::vector<files::VolumeRoot> refCheckRootsLocked(const Core& e) REQUIRES(mainLock) {
  std::vector<files::VolumeRoot> roots;
  auto list = e.buildVolumeListLocked();
  if (!list) return roots;
  for (const auto& v : *list) {
    if (v.Kind == "virtual" || v.Path.empty()) continue;
    auto info = base::Stat(v.Path);
    if (!info || !info->IsDir()) continue;
    roots.push_back(files::VolumeRoot{v.ID, v.Path});
  }
  return roots;
}

void configureVolumeScanner(const std::vector<IndexListener*>& listeners, files::Scanner& sc, const std::string& root,
                            const std::string& volume, const std::vector<files::VolumeRoot>& roots,
                            const config::Config& cfg) {
  sc.Root = root;
  sc.Volume = volume;
  sc.Volumes = roots;
  sc.Config = cfg.Scan;
  sc.LineCounts = cfg.Stats.LineCounts;
  sc.Workers = cfg.Scan.Workers;
  files::InspectorChain extra = media::ScanInspectors();
  for (auto& in : files::DocumentInspectors()) extra.push_back(std::move(in));
  extra.push_back(std::make_shared<files::LinkInspector>());
  sc.Inspectors = files::BuildInspectorChain(extra);
  for (IndexListener* l : listeners) l->configureScanner(sc);
}

}  // namespace zar::app
