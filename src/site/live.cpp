#include "site/live.h"

#include <algorithm>

#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/docs/layout.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "site/assets.h"
#include "site/listing.h"
#include "site/snapshots.h"

namespace zar::site {
namespace {

constexpr std::string_view kAssetPrefix = "/_asset/";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
// Asset keys remembered per tree; a set that reaches this is started afresh.
constexpr size_t kNotedAssetsPerTree = 4096;
// What an entry costs beyond its texts: list node, map node and bookkeeping.
constexpr size_t kEntryOverhead = 160;

const files::LayoutAsset* liveFirstAsset(const files::Layout& layout, std::string_view role) {
  if (!layout.Assets) return nullptr;
  for (const files::LayoutAsset& a : *layout.Assets) {
    if (base::EqualFoldAscii(a.Role, role)) return &a;
  }
  return nullptr;
}

std::string liveName(std::string_view file) {
  if (file.empty()) return ".";
  while (!file.empty() && file.back() == '/') file.remove_suffix(1);
  if (file.empty()) return "/";
  size_t slash = file.rfind('/');
  return std::string(slash == std::string_view::npos ? file : file.substr(slash + 1));
}

LiveResult notFoundPage(int status) {
  LiveResult r;
  r.Status = status;
  r.HTML = std::string(kNotFoundPage);
  return r;
}

LiveAnswer failWith(int status, Error err, bool page) {
  LiveAnswer a;
  a.result = page ? notFoundPage(status) : LiveResult{};
  a.result.Status = status;
  a.err = std::move(err);
  return a;
}

// The key of a reference as the publisher links it under "/_asset/".
std::string assetKeyOf(std::string_view ref) {
  std::string r = files::MustSlash(base::TrimUnicodeSpace(ref));
  if (r.empty()) return {};
  return files::MustSlash(base::TrimUnicodeSpace(publicAssetKey(r)));
}

std::string unescapeHTML(std::string_view s) {
  std::string out(s);
  out = replaceAll(out, "&#34;", "\"");
  out = replaceAll(out, "&#39;", "'");
  out = replaceAll(out, "&lt;", "<");
  out = replaceAll(out, "&gt;", ">");
  return replaceAll(out, "&amp;", "&");
}

bool notExist(const Error& err) { return err.Is(base::ErrNotExist) || err.Is(files::ErrNotFound); }

// The page of one node: its layout's template with slots, menu, links and title filled.
Result<std::string> renderLivePage(std::string_view root, std::string_view root_id, const std::vector<navNode>& nav,
                                   const LiveOpts& opts, const std::optional<SlotMap>& extra,
                                   const files::SiteTreeNode& node) {
  pageLayout l = loadPageLayout(root, node);
  if (!l.layout) return Fail(l.layout.error());
  const files::Layout& layout = *l.layout;
  std::string kind = base::ToLowerString(base::TrimUnicodeSpace(layout.Kind));
  if (!kind.empty() && kind != "html") return Fail(Errorf("site: unknown layout kind %q", layout.Kind));
  const files::LayoutAsset* tmpl = liveFirstAsset(layout, "template");
  if (!tmpl || tmpl->File.empty()) return Fail("site: layout has no template asset");
  std::string html = ZAR_TRY(readTemplate(root, tmpl->File));

  publisher pub;
  pub.root = std::string(root);
  pub.page = node.ID;
  pub.prefix = opts.Prefix;
  pub.contentURL = opts.ContentURL;
  pub.resolve = opts.ResolvePath;
  if (const files::LayoutAsset* css = liveFirstAsset(layout, "stylesheet"); css && !css->File.empty()) {
    html = rewriteStylesheetLive(html, css->File, opts.Prefix);
  }
  SlotMap slots;
  if (layout.Slots) {
    for (const files::LayoutSlot& s : *layout.Slots) slots[s.ID] = slotHTML(pub, opts.RenderDoc, node, s);
  }
  if (extra) {
    for (const auto& [k, v] : *extra) slots[k] = v;
  }
  html = fillSlots(html, slots);
  html = fillEach(html, "menu", liveMenuItems(node.ID, root_id, nav, opts.Prefix));
  html = rewriteInspectorURLs(html, pub);
  constexpr std::string_view kEmptyTitle = "<title></title>";
  if (size_t at = html.find(kEmptyTitle); at != std::string::npos) {
    html.replace(at, kEmptyTitle.size(),
                 "<title>" + htmlEscape(node.Title.empty() ? node.ID : node.Title) + "</title>");
  }
  return html;
}

LiveAnswer renderLive(std::string_view root, std::string_view tree_path, std::string_view path, int64_t page,
                      const files::SiteTree& tree, base::Time as_of, const LiveOpts& opts) {
  static const std::vector<files::SiteTreeNode> kNoNodes;
  const std::vector<files::SiteTreeNode>& nodes = tree.Nodes ? *tree.Nodes : kNoNodes;
  NodeTable table = nodeTable(nodes);
  std::vector<navNode> nav = navPages(root, tree.Root, nodes, table);

  liveTarget target = resolveLiveURL(root, tree.Root, path, table, opts.ListDocs, as_of, opts.Prefix);
  if (target.err) return failWith(404, std::move(*target.err), true);

  // Gates and privacy belong to the tree node behind the page: the collection of an
  // item or facet page.
  std::string id = target.node.ID;
  if (target.kind == "item" || target.kind == "facet") {
    std::vector<std::string> segs = base::Split(trimSlashes(path), "/");
    id = segs.front();
  }
  if (auto gate = closedGate(root, table, id)) {
    return failWith(404, Errorf("site: skip node %s (gate %s)", id, *gate), true);
  }
  if (auto hidden = privatePage(table, id)) {
    return failWith(404, Errorf("site: skip node %s (not public %s)", id, *hidden), true);
  }

  auto html = renderLivePage(root, tree.Root, nav, opts, target.extra, target.node);
  if (!html) return failWith(500, html.error(), true);

  liveQueries queries =
      evalLiveQueries(root, tree_path, tree.Root, table, opts.ListDocs, as_of, target.node, page, opts.Prefix);
  slotPicks picks =
      evalSlotPicks(root, tree_path, &table, opts.ListDocs, opts.RenderDoc, target.node, as_of, opts.Prefix);
  SlotMap merged = std::move(queries.html);
  for (auto& [k, v] : picks.html) merged[k] = std::move(v);
  // Only the slots these fill change; a slot whose query failed keeps what the page gave it.
  if (!merged.empty()) *html = overrideSlots(*html, merged);

  LiveAnswer a;
  a.result.Status = 200;
  a.result.HTML = std::move(*html);
  a.result.NoIndex = queries.paged;
  return a;
}

}  // namespace

// ---- Cache ----

size_t Cache::cost(const std::string& key, const LiveResult& r) {
  return key.size() + r.HTML.size() + r.ContentType.size() + r.File.size() + kEntryOverhead;
}

std::optional<LiveResult> Cache::Get(Cache* c, const std::string& key) {
  if (!c) return std::nullopt;
  std::lock_guard lk(c->mu_);
  auto it = c->index_.find(key);
  if (it == c->index_.end()) return std::nullopt;
  c->lru_.splice(c->lru_.begin(), c->lru_, it->second);
  return it->second->second;
}

void Cache::Put(Cache* c, const std::string& key, const LiveResult& result) {
  if (!c || key.empty()) return;
  size_t size = cost(key, result);
  std::lock_guard lk(c->mu_);
  if (size > c->max_bytes_) return;
  if (auto it = c->index_.find(key); it != c->index_.end()) {
    c->bytes_ -= cost(it->second->first, it->second->second);
    c->lru_.erase(it->second);
    c->index_.erase(it);
  }
  while (!c->lru_.empty() && c->bytes_ + size > c->max_bytes_) {
    const Entry& last = c->lru_.back();
    c->bytes_ -= cost(last.first, last.second);
    c->index_.erase(last.first);
    c->lru_.pop_back();
  }
  c->lru_.emplace_front(key, result);
  c->index_[key] = c->lru_.begin();
  c->bytes_ += size;
}

void Cache::Drop(Cache* c) {
  if (!c) return;
  std::lock_guard lk(c->mu_);
  c->lru_.clear();
  c->index_.clear();
  c->bytes_ = 0;
  ++c->gen_;
}

uint64_t Cache::Gen(Cache* c) {
  if (!c) return 0;
  std::lock_guard lk(c->mu_);
  return c->gen_;
}

void Cache::NoteAssets(Cache* c, const std::string& tree, const std::set<std::string>& keys) {
  if (!c || keys.empty()) return;
  std::lock_guard lk(c->mu_);
  std::set<std::string>& noted = c->assets_[tree];
  if (noted.size() + keys.size() > kNotedAssetsPerTree) noted.clear();
  noted.insert(keys.begin(), keys.end());
}

bool Cache::AssetNoted(Cache* c, const std::string& tree, const std::string& key) {
  if (!c) return false;
  std::lock_guard lk(c->mu_);
  auto it = c->assets_.find(tree);
  return it != c->assets_.end() && it->second.contains(key);
}

size_t Cache::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

size_t Cache::size() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

std::string CacheKey(std::string_view tree, std::string_view path, std::string_view prefix, base::Time as_of,
                     int64_t page, std::string_view snapshot, uint64_t gen, bool exact_as_of) {
  std::string when;
  if (!as_of.IsZero()) {
    when = exact_as_of ? base::FormatRfc3339Nano(as_of) : base::FormatRfc3339(as_of.Truncate(std::chrono::hours(24)));
  }
  std::string key;
  key.reserve(tree.size() + path.size() + prefix.size() + when.size() + snapshot.size() + 32);
  constexpr char kSep = '\x1f';
  key.append(tree).push_back(kSep);
  key.append(path).push_back(kSep);
  key.append(prefix).push_back(kSep);
  key.append(when).push_back(kSep);
  key.append(std::to_string(page < 1 ? 1 : page)).push_back(kSep);
  key.append(snapshot).push_back(kSep);
  key.append(std::to_string(gen));
  return key;
}

// ---- steps ----

std::string normalizeLivePath(std::string_view p) {
  std::string_view s = base::TrimUnicodeSpace(p);
  if (s.empty()) return "/";
  if (size_t q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  std::string clean = base::Clean("/" + std::string(s));
  if (clean == "/" || base::HasPrefix(clean, kAssetPrefix) || base::HasSuffix(clean, "/")) return clean;
  size_t slash = clean.rfind('/');
  if (clean.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos) clean += "/";
  return clean;
}

Result<std::string> liveFile(std::string_view root, std::string_view rel_text, const PathResolver& resolve) {
  std::string rel = files::MustSlash(rel_text);
  if (rel.empty() || rel == ".." || base::HasPrefix(rel, "../") || rel.find("/../") != std::string::npos) {
    return Fail(files::ErrPathEscapes);
  }
  for (const std::string& candidate : assetZarPathCandidates(rel)) {
    auto abs = resolveAssetAbs(root, candidate, resolve);
    if (!abs) continue;
    if (!statAssetFile(*abs)) continue;
    return std::move(*abs);
  }
  return Fail(files::ErrNotFound);
}

std::set<std::string> treeAssetKeys(std::string_view root, const files::SiteTree& tree) {
  std::set<std::string> keys;
  auto add = [&](std::string_view ref) {
    if (std::string k = assetKeyOf(ref); !k.empty()) keys.insert(std::move(k));
  };
  std::set<std::string> layouts{std::string(kDefaultLayoutPath)};
  if (tree.Nodes) {
    for (const files::SiteTreeNode& n : *tree.Nodes) {
      if (n.Layout && !n.Layout->File.empty()) layouts.insert(n.Layout->File);
      for (const auto& [name, slot] : n.Slots) {
        add(slot.File);
        if (slot.Files) {
          for (const files::SiteTreeFileRef& f : *slot.Files) add(f.File);
        }
      }
    }
  }
  for (const std::string& path : layouts) {
    auto layout = files::ReadLayout(root, path);
    if (!layout || !layout->Assets) continue;
    for (const files::LayoutAsset& a : *layout->Assets) add(a.File);
  }
  return keys;
}

std::set<std::string> pageAssetKeys(std::string_view html, std::string_view prefix) {
  std::set<std::string> keys;
  const std::string marker = liveJoin(prefix, kAssetPrefix);
  for (size_t at = html.find(marker); at != std::string_view::npos; at = html.find(marker, at + 1)) {
    size_t begin = at + marker.size();
    size_t end = html.find_first_of("\"'<>\n", begin);
    if (end == std::string_view::npos) end = html.size();
    if (std::string k = files::MustSlash(unescapeHTML(html.substr(begin, end - begin))); !k.empty()) {
      keys.insert(std::move(k));
    }
  }
  return keys;
}

Result<files::SiteTree> loadLiveTree(std::string_view root, std::string_view tree, const LiveOpts& opts) {
  if (opts.TreeDoc) return *opts.TreeDoc;
  if (!base::TrimUnicodeSpace(opts.Snapshot).empty()) {
    auto snap = ZAR_TRY(ReadSnapshot(root, tree, opts.Snapshot));
    return std::move(snap.second);
  }
  if (!opts.AsOf.IsZero()) {
    if (auto found = LatestSnapshotAt(root, tree, opts.AsOf)) {
      if (auto snap = ReadSnapshot(root, tree, found->ID)) return std::move(snap->second);
    }
  }
  return files::ReadSiteTree(root, tree);
}

std::string rewriteStylesheetLive(std::string_view html, std::string_view file, std::string_view prefix) {
  std::string base = liveName(file);
  std::string url = "href=\"" + liveAssetURL(prefix, file) + "\"";
  std::string out = replaceAll(html, "href=\"" + base + "\"", url);
  out = replaceAll(out, "href=\"./" + base + "\"", url);
  return replaceAll(out, "href=\"assets/" + base + "\"", url);
}

std::string liveNodeURL(std::string_view id, std::string_view root_id, std::string_view prefix) {
  if (id == root_id) return liveJoin(prefix, "/");
  return liveJoin(prefix, "/" + std::string(trimSlashes(id)) + "/");
}

std::vector<menuItem> liveMenuItems(std::string_view current_id, std::string_view root_id,
                                    const std::vector<navNode>& nav, std::string_view prefix) {
  std::vector<menuItem> out;
  out.reserve(nav.size());
  for (const navNode& n : nav) {
    std::string link = n.ID.empty() ? liveJoin(prefix, "/") : liveNodeURL(n.ID, root_id, prefix);
    out.push_back(menuItem{n.Title, std::move(link), n.ID == current_id});
  }
  return out;
}

LiveAnswer Live(std::string_view root, Cache* cache, const LiveOpts& opts) {
  const std::string tree = files::MustSlash(base::TrimUnicodeSpace(opts.Tree));
  if (tree.empty() || !files::IsSiteTree(tree)) return failWith(400, files::ErrNotSiteTree, false);
  const std::string path = normalizeLivePath(opts.Path);

  if (base::HasPrefix(path, kAssetPrefix)) {
    std::string rel = files::MustSlash(path.substr(kAssetPrefix.size()));
    if (rel.empty() || rel == ".." || base::HasPrefix(rel, "../") || rel.find("/../") != std::string::npos) {
      return failWith(404, files::ErrPathEscapes, true);
    }
    // Only what the site itself links to is served: the live server must not become a
    // reader of every file of every volume.
    bool allowed = Cache::AssetNoted(cache, tree, rel);
    if (!allowed) {
      auto loaded = loadLiveTree(root, tree, opts);
      if (!loaded) return failWith(404, loaded.error(), true);
      allowed = treeAssetKeys(root, *loaded).contains(rel);
    }
    if (!allowed) return failWith(404, files::ErrNotFound, true);
    auto abs = liveFile(root, rel, opts.ResolvePath);
    if (!abs) return failWith(404, abs.error(), true);
    LiveAnswer a;
    a.result.Status = 200;
    a.result.File = std::move(*abs);
    return a;
  }

  base::Time as_of = !opts.AsOf.IsZero() ? opts.AsOf : (!opts.Now.IsZero() ? opts.Now : base::Time::Now());
  int64_t page = opts.Page < 1 ? 1 : opts.Page;
  uint64_t gen = Cache::Gen(cache);
  // A moment asked for is its own page; "now" shares its day, so repeated requests hit.
  std::string key = CacheKey(tree, path, opts.Prefix, as_of, page, opts.Snapshot, gen, !opts.AsOf.IsZero());
  if (auto hit = Cache::Get(cache, key)) return LiveAnswer{std::move(*hit), std::nullopt};

  auto loaded = loadLiveTree(root, tree, opts);
  if (!loaded) {
    if (notExist(loaded.error())) return failWith(404, loaded.error(), true);
    return failWith(400, loaded.error(), false);
  }
  LiveAnswer a = renderLive(root, tree, path, page, *loaded, as_of, opts);
  if (a.err && a.result.Status == 0) a.result.Status = 500;
  if (a.result.Status == 0) a.result.Status = 200;
  if (a.result.ContentType.empty() && a.result.File.empty()) a.result.ContentType = std::string(kHTMLType);
  if (a.result.Status == 200 && a.result.File.empty()) {
    Cache::NoteAssets(cache, tree, pageAssetKeys(a.result.HTML, opts.Prefix));
    Cache::Put(cache, key, a.result);
  }
  return a;
}

liveQuery LiveQueryPage(const std::map<std::string, std::vector<std::string>>* values) {
  liveQuery q;
  if (!values) return q;
  auto first = [&](const char* name) -> const std::string* {
    auto it = values->find(name);
    if (it == values->end() || it->second.empty()) return nullptr;
    return &it->second.front();
  };
  if (const std::string* p = first("page")) q.page = queryPage(*p).page;
  if (const std::string* a = first("asof")) {
    if (auto t = ParseAsOf(*a)) q.asOf = *t;
  }
  if (const std::string* s = first("snapshot")) q.snapshot = std::string(base::TrimUnicodeSpace(*s));
  return q;
}

}  // namespace zar::site
