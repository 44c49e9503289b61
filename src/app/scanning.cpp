// The scanner set-up shared by volume scans and Apply's one-file inspections.
#include "app/scanning.h"

#include "app/engine.h"
#include "base/fsutil.h"
#include "doctypes/registry.h"
#include "files/docs/article.h"
#include "files/scan/inspectors.h"
#include "files/refs/link_index.h"
#include "files/scan/scanner.h"

namespace zar::app {

std::vector<files::VolumeRoot> refCheckRootsLocked(const Engine& e) {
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

namespace {

// The typed-document layer's part of the set-up: every registered extension counts as
// a typed document. Indexing every typed document through the "article" inspector
// belongs to the typed-document index, which is not built yet; until it lands the
// built-in article inspector (articles and notes) stays in the chain.
void configureScanner(const Engine& e, files::Scanner& sc) {
  if (auto reg = e.typeReg()) sc.TypedExts = reg->Exts();
}

}  // namespace

void configureVolumeScanner(const Engine& e, files::Scanner& sc, const std::string& root, const std::string& volume,
                            const std::vector<files::VolumeRoot>& roots, const config::Config& cfg) {
  sc.Root = root;
  sc.Volume = volume;
  sc.Volumes = roots;
  sc.Config = cfg.Scan;
  sc.LineCounts = cfg.Stats.LineCounts;
  sc.Workers = cfg.Scan.Workers;
  files::InspectorChain extra = files::DocumentInspectors();
  extra.push_back(std::make_shared<files::LinkInspector>());
  sc.Inspectors = files::BuildInspectorChain(extra);
  configureScanner(e, sc);
}

}  // namespace zar::app
