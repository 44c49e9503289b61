// The related-files route: one engine call, nothing related answered as null.
#include "server/api/project/related.h"

#include <optional>
#include <vector>

#include "app/engine.h"
#include "app/related/related_files.h"
#include "files/index/errors.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::project {

// The errors of the vector family that a route here can meet: so far only the path's.
void writeVectorErr(net::ResponseWriter& w, const Error& err) {
  if (err.Is(files::ErrPathEscapes)) return writeText(w, 400, err.Message());
  writeErr(w, err);
}

void handleRelated(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto hits = e.Related().Related(r.Context(), r.PathValue("path"));
  if (!hits) return writeVectorErr(w, hits.error());
  // Nothing related is null, not an empty list.
  if (hits->empty()) return writeJSON(w, std::optional<std::vector<app::RelatedHit>>{});
  writeJSON(w, *hits);
}

const RowTable& RelatedRoutes() {
  static const RowTable table{{
    {"GET", "/api/v1/related/{path...}", "handleRelated", {Protect("read")}},
  }, {
    {"handleRelated", OnEngine<&handleRelated>},
  }};
  return table;
}

}  // namespace zar::server::api::project
