// Incremental updates of the vector indexes: the reporting of their failures, and the
// state a full build's resumption asks about.
#include "app/core/core.h"
#include "app/vectors/project_vectors.h"

namespace zar::app {

void ProjectVectors::reportVectorTouchError(const Error& err) {
  app::VectorStatus s = VectorStatus();
  s.Phase = "touch-error";
  s.Error = err.Message();
  onVectorProgress(s);
  core_.logEvent("error", "vector-touch", {"err", s.Error});
}

bool ProjectVectors::touchIdleLocked() const { return true; }

}  // namespace zar::app
