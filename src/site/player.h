// The site player: serves a compiled export from its publish bundle rather than from its
// static pages. A request's page is looked up in the export's catalogue and composed
// from its chrome and fragment, with live listings paged and collection listings
// narrowed by facet parameters; assets and the sitemap are served as files, robots.txt
// and a search page over the catalogue are answered here. A player reads nothing but its
// export folder. A player serves one request, one assemble run, or the requests of a
// server that keeps it while the export stays as it was; any number may read one export
// at the same time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "site/catalog.h"
#include "site/records.h"

namespace zar::site {

// Query parameters of a request: name to its values in order.
using QueryParams = std::map<std::string, std::vector<std::string>>;

// The export a command or request means: the export of a named .sitetree (by the tree's
// own output setting), a folder inside an export, or with no argument the project's only
// export (a walk of the whole project, hidden folders included).
Result<std::string> ResolvePlayOut(std::string_view root, std::string_view argument);

// What one answer was made from, for a caller that keeps answers: Page when it is a page
// composed from the catalogue (not a file, a search, a fixed text or the not-found page),
// with the export-relative bundle files read for it.
struct PlayInputs {
  bool Page = false;
  std::vector<std::string> Files;
};

class Player {
 public:
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Lets go of the catalogue; a second call succeeds.
  Status Close();
  // The answer to a URL path with its query parameters. A path without a page and a
  // missing asset answer the not-found page with status 404, an asset path leaving the
  // export's assets folder (lexically or through a link) an empty 400; errors are those
  // of composing a page or of the search.
  // Safe to call from several threads at once. inputs, when given, is told what the
  // answer was made from.
  Result<LiveResult> Play(std::string_view url_path, const QueryParams& query, PlayInputs* inputs = nullptr);
  // The page put together from its chrome and fragment. Online pages link each other by
  // URL path; on-disk ones (assemble) by relative file paths. Page numbers below 1 count as 1.
  Result<std::string> compose(const std::optional<FacetFilters>& filters, bool online, int64_t page_number,
                              const CatalogPage& page);
  // The export's folder, project-relative in slash form.
  const std::string& Out() const { return out_; }
  const std::string& OutAbs() const { return out_abs_; }
  catalog& Catalog() { return *cat_; }

 private:
  friend Result<std::unique_ptr<Player>> OpenPlayer(std::string_view root, std::string_view out);
  Player(std::string root, std::string out, std::string out_abs, std::shared_ptr<catalog> cat);

  Result<LiveResult> search(std::string_view text);
  Result<LiveResult> asset(std::string_view rel);
  Result<LiveResult> page(std::string_view url_path, const QueryParams& query, PlayInputs* inputs);

  std::string root_;
  std::string out_;
  std::string out_abs_;
  std::shared_ptr<catalog> cat_;  // shared with other readers of the same catalogue file
};

// A player on the export at a project-relative folder: "path escapes project root"
// outside the project, "site: %s is not a compile export", or the catalogue's open error.
Result<std::unique_ptr<Player>> OpenPlayer(std::string_view root, std::string_view out);

// The facet filters of a request: every parameter but "q" and "page" whose first value is
// not blank, with that first value as given; none when no parameter qualifies.
std::optional<FacetFilters> facetQuery(const QueryParams& query);
// text with a robots noindex element before the first </head>, unless its head already
// holds a robots meta element saying noindex (or none), or it has no </head>.
std::string ensureNoIndex(std::string_view text);

}  // namespace zar::site
