// The compile of one page of a site tree into a stage folder: its stand-alone HTML file
// built from its layout's template (slots, menu, title and asset links filled, assets
// copied), its chrome and fragment in the publish bundle, and its catalogue row with the
// text site search indexes. Also the node id check and "sitemap.xml". Pages are written
// one after another on the compile's thread (compilePagesInOrder works some out ahead on
// threads of its own); a pageJob and its chrome map belong to one tree.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/docs/sitetree.h"
#include "site/bundle.h"
#include "site/catalog.h"
#include "site/fill.h"
#include "site/nav.h"
#include "site/out.h"
#include "site/records.h"

namespace zar::site {

// Layout path to the layout as the tree's compile first read it. A layout edited
// later in the compile is caught by the input check before anything is published.
using LayoutCache = std::map<std::string, files::Layout>;

// What the pages of one tree share of their layouts' files: each template as first read
// and, per file name in the stage's "assets", the reference last copied there (a page
// copies its assets again only when another reference took the name meanwhile). A file
// edited later in the compile is caught by the input check before anything is published.
struct LayoutFiles {
  std::map<std::string, std::string, std::less<>> templates;  // template reference to its text
  std::map<std::string, std::string, std::less<>> copied;     // asset file name to reference
};

// Everything the compile of one page needs about it.
struct pageJob {
  std::string rootID;
  files::SiteTreeNode node;
  std::string kind;  // "page", "listing", "item" or "facet"
  const std::vector<navNode>* nav = nullptr;
  ChromeMap* chromes = nullptr;  // the tree's, shared by all its pages
  const CompileOpts* opts = nullptr;
  std::string collection;
  std::optional<SlotMap> overrides;  // slot contents that win over everything else
  std::string source;                // the document an item page shows
  const NodeTable* nodes = nullptr;
  LayoutCache* layouts = nullptr;  // the tree's; absent: every page reads its layout
  LayoutFiles* layoutFiles = nullptr;  // the tree's; absent: every page reads and copies them
  // A collection item's links to its neighbours, for its fragment and, unless the page
  // already has a block of them, before the page's "</main>" (else "</body>", else the end).
  std::optional<SiblingNav> siblings;
  // Slot contents of the fragment alone, over everything else (the site-absolute form of
  // a listing whose page file links relatively); the catalogue text does not see them.
  std::optional<SlotMap> fragmentSlots;
  // The tree's writer of page files and fragments; absent: written at once.
  exportWriter* writer = nullptr;
};

// Puts the sibling block of nav into a page's HTML at the place pageJob::siblings says;
// false, and html untouched, when the page already holds such a block.
bool insertSiblings(std::string& html, const SiblingNav& nav);

// Refuses an empty id and one holding "..", "/" or "\": "site: bad node id %q".
Status validNodeID(std::string_view id);

// The page HTML of a node and the warnings of its asset links.
struct pageHTML {
  std::string html;
  std::vector<std::string> warnings;
};
Result<pageHTML> compilePage(std::string_view root, std::string_view out_abs, int depth, std::string_view root_id,
                             const RenderDocFunc& render_doc,
                             const std::function<std::string(std::string_view)>& content_url,
                             const files::SiteTreeNode& node, const std::vector<navNode>& nav,
                             const PathResolver& resolve);

// The page written into the stage and the warnings of its compile.
struct compiledPage {
  Page page;
  std::vector<std::string> warnings;
};
// Writes the page file, its chrome (once per layout) and fragment, and its catalogue
// row; fails with the context's error, without writing, once the compile is cancelled.
Result<compiledPage> compileOnePage(std::string_view root, std::string_view out_abs, std::string_view out_rel,
                                    std::string_view tree_path, catalog& cat, const pageJob& job);

// compileOnePage of each job in order, done called after each page with its index; the
// first failure (of a page or of done) ends it. Pages that read nothing earlier pages
// write, and whose layout the first page has already read, copied and named, are worked
// out ahead on a few threads and written in their turn: files, catalogue rows, progress,
// warnings and failures are those of one page after another.
Status compilePagesInOrder(std::string_view root, std::string_view out_abs, std::string_view out_rel,
                           std::string_view tree_path, catalog& cat, const std::vector<pageJob>& jobs,
                           const std::function<Status(size_t, compiledPage)>& done);

// Tells writer the page files and fragments of the pages ids (of the tree rooted at
// root_id) that will be put soon, so their folders are made ahead of them.
void expectPages(exportWriter& writer, std::string_view out_abs, const std::vector<std::string>& ids,
                 std::string_view root_id);

// The number of folders between the export folder and the page's file.
int pageDepth(std::string_view id, std::string_view root_id);

// Writes "sitemap.xml" into out_abs listing every page but facet pages, in order.
Status writeSitemap(std::string_view out_abs, std::string_view out_rel, const std::vector<Page>& pages);
// The site-absolute location of a page: "/", or "/<path inside the export>/".
std::string sitemapLoc(const Page& page, std::string_view out_rel);

}  // namespace zar::site
