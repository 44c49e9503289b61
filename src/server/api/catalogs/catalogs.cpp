#include "server/api/catalogs/catalogs.h"

namespace zar::server::api::catalogs {

// Serves no handler until the family's subsystem exists: every row answers 501 "not implemented".
const Family& Table() {
  static const Family family{RouteFamily::kCatalogs, {
    {"GET", "/api/v1/catalogs", "handleCatalogs", {Protect("read")}},
    {"GET", "/api/v1/catalogs/providers", "handleCatalogProviders", {Protect("read")}},
    {"PUT", "/api/v1/catalogs/{id}", "handleCatalogConfigure", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/catalogs/{id}/runs", "handleCatalogRunStart", {Protect("scan"), Mutate()}},
    {"GET", "/api/v1/catalogs/{id}/runs", "handleCatalogRunStatus", {Protect("read")}},
    {"POST", "/api/v1/catalogs/{id}/runs/{action}", "handleCatalogRunControl", {Protect("scan"), Mutate()}},
    {"GET", "/api/v1/catalogs/{id}/search", "handleCatalogSearch", {Protect("read")}},
    {"GET", "/api/v1/catalogs/{id}/browse", "handleCatalogBrowse", {Protect("read")}},
    {"GET", "/api/v1/research/search", "handleResearchSearch", {Protect("read")}},
  }, {}};
  return family;
}

}  // namespace zar::server::api::catalogs
