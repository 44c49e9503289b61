// Assemble: every page of an existing export written anew from its publish bundle,
// composed as the player composes it but with relative links, so the export opens from
// a folder without a server; the sitemap is rewritten too. The stamp, the assets and
// the bundle are left alone. The new files are written into a scratch folder inside the
// export first and moved over the old ones only when every page composed and wrote, so
// a failed run leaves the last good pages in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "site/catalog.h"
#include "site/out.h"

namespace zar::site {

struct AssembleResult {
  std::string Out;  // the export folder, project-relative in slash form
  int64_t Pages = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("out", &AssembleResult::Out), json::Field("pages", &AssembleResult::Pages));
  }
};

// Assembles the export at a project-relative folder.
Result<AssembleResult> Assemble(std::string_view root, std::string_view out);

// A composed page with its site-absolute links made relative for a page depth folders
// below the export root.
std::string diskify(std::string_view page, int depth);
// Every href="/..." made relative with prefix: a page folder becomes its index.html,
// a file (a last segment with a dot and no trailing slash) stays a file, and a query or
// fragment is kept; links into assets/ are left alone.
std::string rewriteAbsHrefs(std::string_view page, std::string_view prefix);
// The sitemap's page list of an export from its catalogue pages, in order.
std::vector<Page> stampPages(std::string_view out, const std::vector<CatalogPage>& pages);

}  // namespace zar::site
