#include "server/engine_view.h"

namespace zar::server {

CSPBasemap EngineView::MapsBasemap() const {
  CSPBasemap b;
  if (auto cfg = ConfigSnapshot()) {
    b.Mode = cfg->Maps.Mode;
    b.Provider = cfg->Maps.Live.Provider;
    b.Style = cfg->Maps.Live.Style;
    b.Attribution = cfg->Maps.Live.Attribution;
  }
  return b;
}

}  // namespace zar::server
