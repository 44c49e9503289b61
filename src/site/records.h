// The records every part of the site compiler, the site player and the live renderer
// share: the options and callbacks through which a compile or a live render reaches
// the engine (typed documents, pushed-file URLs, volume paths), the listing query of
// slots, list and sibling links, the answer of a page request, and the shared rules:
// the five-character HTML escape, page addresses and the loading of a page's layout.
// Plain values and pure functions (loadPageLayout reads the disk); thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "files/docs/layout.h"
#include "files/docs/sitetree.h"

namespace zar::site {

// The layout of every node that names none; project initialisation seeds it.
inline constexpr std::string_view kDefaultLayoutPath = "_zar/layouts/default.html.layout";

// The body of every 404 of the player and the live renderer, and of the live renderer's 500.
inline constexpr std::string_view kNotFoundPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Not found</title></head>"
    "<body><p>Not found.</p></body></html>";

// A project path (bare in the home volume, or "@<volume>/<rel>") to its absolute path on
// disk. An answer must be the path's place inside its volume folder (the volume folder
// joined with the volume-relative path, as the engine's volume resolution gives it): the
// site compiler derives the volume folder from it to keep links from leaving the volume.
// An empty answer means "not resolved here": the path is then looked up in the home folder.
using PathResolver = std::function<Result<std::string>(std::string_view path)>;

// A compile's progress report; the driver gives the values.
struct Progress {
  std::string Phase;  // "preparing", "compiling" or "publishing"
  int Completed = 0;
  int Total = 0;
  int Pages = 0;
};

// One typed document handed to a collection.
struct CollectDoc {
  std::string Path;  // stored volume-path form
  std::string Title;
  std::string Excerpt;
  std::map<std::string, json::Value> Values;
  std::string Text;  // rendered HTML, or the excerpt when rendering failed
};

// The argument of the ListDocs callback.
struct CollectQuery {
  std::string Type;    // document type id
  std::string Status;  // empty: any status
  std::string Folder;  // folder filter, or the folder of link files when Source is "links"
  std::string Source;  // "" or "links"
  std::function<void(std::string_view warning)> ReportWarning;  // may be empty
  // The caller calls SettleDocs before anything it makes of the answer is published:
  // the list may leave work of its own running beside the compile until then.
  bool Settles = false;
  // Told the documents of the answer, in its order and without their texts, before the
  // texts are rendered, so what needs no text (the pages' folders) can be made
  // meanwhile; called on the list's thread. May be empty.
  std::function<void(const std::vector<CollectDoc>& docs)> OnListed;
};

// The options of one compile. Every callback may be empty. Trees are compiled on the
// calling thread, which runs OnProgress and ListDocs; RenderDoc, ContentURL and
// ResolvePath may also be called from the compile's own threads, several at once.
struct CompileOpts {
  std::string Tree;  // one .sitetree, project-relative; empty: every tree of the project
  std::string Out;   // output folder for Tree; only together with Tree
  base::Time Now;    // the stamp's time; zero means the current time in UTC
  base::Context Context;  // the default context is never cancelled
  std::function<void(const Progress&)> OnProgress;
  // The tree's page counter; the compile installs a fresh one per tree, callers leave it empty.
  std::shared_ptr<int> pageCount;
  std::function<Result<std::string>(std::string_view path)> RenderDoc;
  std::function<Result<std::vector<CollectDoc>>(const CollectQuery&)> ListDocs;
  // Told before a tree that lists documents is prepared, once per such tree: a caller
  // whose first list starts work of its own (a scan) may start it then, beside the
  // preparations. Called on the calling thread; it must not wait for that work.
  std::function<void()> WillListDocs;
  // Waits for what a ListDocs answer left running beside the compile; its error is that
  // list's, and the collection that listed fails with it. Called on the calling thread.
  std::function<Status()> SettleDocs;
  // The public URL of a pushed copy of a file, empty when there is none.
  std::function<std::string(std::string_view path)> ContentURL;
  PathResolver ResolvePath;

  // Keeping exports that are already current (site/current.h); without Standing none is.
  // A digest of everything besides the project's files that decides the callbacks'
  // answers (the caller's build of its configuration, its document types); empty when
  // that cannot be told.
  std::function<std::string()> Standing;
  // Project-relative files besides the project's own entries whose state decides
  // answers (the store behind ContentURL): an export is kept only while each is as it
  // was, absent or present. A database file is taken with its write-ahead log.
  std::vector<std::string> StandingFiles;
  // False while a compile that lists documents must do what keeping its export would
  // leave out (the engine scans a project never scanned first).
  std::function<bool()> MayKeep;
  // Counts answers taken from elsewhere (the file index, sync state, another volume, the
  // clock), by the callbacks and by the compile itself: a tree compiled while it moves
  // leaves no record that its export is current.
  std::shared_ptr<std::atomic<int64_t>> Unproven;
  // Told of each page file once it lies whole in its tree's stage, from one of the
  // compile's writer threads, several at once: path is where publishing the tree puts it
  // (project-relative), staged where it is now. A page kept as a second name of the
  // export it replaces is not told. A tree that fails is never published.
  std::function<void(const std::string& path, const std::string& staged)> OnPageStaged;
};

// The normalised query of a slot; every member is left out of its JSON when empty.
struct ListingQuery {
  std::string Type;
  std::string Status;
  std::string Folder;
  std::string Source;
  std::string From;
  std::map<std::string, std::string> Where;
  std::string Sort;
  std::string Order;
  int64_t Limit = 0;

  // Items per page: Limit when positive, else 12.
  int64_t limit() const { return Limit > 0 ? Limit : 12; }
  // Descending unless Order, trimmed, is "asc" in any letter case.
  bool orderDesc() const;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using Q = ListingQuery;
    return json::Fields(Field("type", &Q::Type, OmitEmpty), Field("status", &Q::Status, OmitEmpty),
                        Field("folder", &Q::Folder, OmitEmpty), Field("source", &Q::Source, OmitEmpty),
                        Field("from", &Q::From, OmitEmpty), Field("where", &Q::Where, OmitEmpty),
                        Field("sort", &Q::Sort, OmitEmpty), Field("order", &Q::Order, OmitEmpty),
                        Field("limit", &Q::Limit, OmitEmpty));
  }
};

// One entry of a list.
struct listingLink {
  std::string Title;
  std::string Href;  // relative to the list's folder
  std::string Abs;   // site-absolute URL path

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("Title", &listingLink::Title), json::Field("Href", &listingLink::Href),
                        json::Field("Abs", &listingLink::Abs));
  }
};

// The previous and next item of a collection item.
struct SiblingNav {
  std::optional<listingLink> Prev;
  std::optional<listingLink> Next;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("prev", &SiblingNav::Prev, json::OmitEmpty),
                        json::Field("next", &SiblingNav::Next, json::OmitEmpty));
  }
};

// The answer to one request of the site player or the live renderer.
struct LiveResult {
  std::string HTML;
  std::string ContentType;  // empty when none is set
  int Status = 0;           // 0 leaves it to the server
  std::string File;         // a file to send unchanged instead of HTML
  bool NoIndex = false;
};

// text with exactly & ' < > " replaced by entities; nothing else is touched.
std::string htmlEscape(std::string_view text);
// text with every occurrence of from (not empty) replaced by to, left to right.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// s without its leading and trailing "/".
std::string_view trimSlashes(std::string_view s);

// The URL path of a page inside its site: "/" for the root node and the empty id,
// else "/<id without outer slashes>/".
std::string pageURLPath(std::string_view id, std::string_view root_id);
// The page file of a page inside an export: "index.html" for the root node, else "<id>/index.html".
std::string pageFile(std::string_view id, std::string_view root_id);

// ref as a path in the home folder: an "@home/..." reference (as the stored-path
// migration writes them) loses its volume prefix; anything else is returned unchanged.
std::string homeRel(std::string_view ref);

// The path of a node's layout: its own layout file, else kDefaultLayoutPath.
std::string nodeLayoutPath(const files::SiteTreeNode& node);

// A node's layout: its path (nodeLayoutPath) and
// the layout read from the project, or the reader's error. The path is set either way.
struct pageLayout {
  std::string path;
  Result<files::Layout> layout;
};
pageLayout loadPageLayout(std::string_view root, const files::SiteTreeNode& node);

}  // namespace zar::site
