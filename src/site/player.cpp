#include "site/player.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/docs/sitetree.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "files/index/shards.h"
#include "site/bundle.h"
#include "site/listing.h"
#include "site/nav.h"
#include "site/out.h"

namespace zar::site {
namespace {

bool sameMenu(const std::vector<menuItem>& a, const std::vector<menuItem>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const menuItem& x, const menuItem& y) {
    return x.Current == y.Current && x.Title == y.Title && x.Href == y.Href;
  });
}

// Pages put together from a fragment's own slots, by fragment. Composing is a function of
// the chrome, the fragment, the menu and the noindex flag alone; the chrome and fragment
// are the shared, never-changed objects of the bundle memos (a changed file is a new
// object), held here so that their addresses stay theirs, and the menu is compared in
// full. A page whose slots a request fills (listing filters, paged queries) is never kept.
class composedPages {
 public:
  std::optional<std::string> find(const std::shared_ptr<const std::string>& chrome,
                                  const std::shared_ptr<const Fragment>& frag, const std::vector<menuItem>& menu,
                                  bool noindex) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(frag.get());
    if (it == entries_.end()) return std::nullopt;
    const entry& e = it->second;
    if (e.chrome != chrome || e.noindex != noindex || !sameMenu(e.menu, menu)) return std::nullopt;
    return *e.html;
  }
  void keep(std::shared_ptr<const std::string> chrome, std::shared_ptr<const Fragment> frag,
            std::vector<menuItem> menu, bool noindex, std::string html) {
    std::lock_guard lk(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    const Fragment* key = frag.get();
    entries_[key] = {std::move(chrome), std::move(frag), std::move(menu), noindex,
                     std::make_shared<const std::string>(std::move(html))};
  }

 private:
  // As many as the fragment memo keeps; past it the memo starts over.
  static constexpr size_t kMaxEntries = 4096;
  struct entry {
    std::shared_ptr<const std::string> chrome;
    std::shared_ptr<const Fragment> frag;
    std::vector<menuItem> menu;
    bool noindex = false;
    std::shared_ptr<const std::string> html;
  };
  std::mutex mu_;
  std::map<const Fragment*, entry> entries_;
};

composedPages& composed() {
  static composedPages* pages = new composedPages;  // never destroyed: requests may outlive statics
  return *pages;
}

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kRobots = "User-agent: *\nAllow: /\nDisallow: /search\n";
// Hits of the built-in search page.
constexpr int64_t kSearchLimit = 50;
// Window of a live listing whose query sets no limit.
constexpr int64_t kDefaultQueryLimit = 12;

std::string playerFirstValue(const QueryParams& query, const std::string& key) {
  auto it = query.find(key);
  if (it == query.end() || it->second.empty()) return {};
  return it->second.front();
}

LiveResult notFound() {
  LiveResult r;
  r.HTML = std::string(kNotFoundPage);
  r.Status = 404;
  return r;
}

LiveResult htmlPage(std::string text, bool noindex) {
  LiveResult r;
  r.HTML = std::move(text);
  r.ContentType = std::string(kHTML);
  r.Status = 200;
  r.NoIndex = noindex;
  return r;
}

listingLink linkTo(const CatalogPage& p) { return listingLink{p.Title, p.Path, p.Path}; }

// The id of the catalogue page at "/", or "" when there is none.
std::string homeID(const std::vector<CatalogPage>& pages) {
  for (const CatalogPage& p : pages) {
    if (p.Path == "/") return p.ID;
  }
  return {};
}

bool htmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The attributes of the tag that starts at text (just past its name), lower-cased
// names with their values as written, up to the tag's end.
std::map<std::string, std::string> tagAttributes(std::string_view text) {
  std::map<std::string, std::string> attrs;
  size_t i = 0;
  auto space = [&] {
    while (i < text.size() && (htmlSpace(text[i]) || text[i] == '/')) ++i;
  };
  while (true) {
    space();
    if (i >= text.size() || text[i] == '>') return attrs;
    size_t start = i;
    while (i < text.size() && text[i] != '=' && text[i] != '>' && text[i] != '/' && !htmlSpace(text[i])) ++i;
    std::string name = base::ToLowerAscii(text.substr(start, i - start));
    while (i < text.size() && htmlSpace(text[i])) ++i;
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      while (i < text.size() && htmlSpace(text[i])) ++i;
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
        char quote = text[i++];
        size_t end = text.find(quote, i);
        if (end == std::string_view::npos) end = text.size();
        value = std::string(text.substr(i, end - i));
        i = end + 1;
      } else {
        start = i;
        while (i < text.size() && text[i] != '>' && !htmlSpace(text[i])) ++i;
        value = std::string(text.substr(start, i - start));
      }
    }
    if (!name.empty()) attrs.emplace(std::move(name), std::move(value));
  }
}

// Whether head carries a robots meta element that keeps the page out of indexes. Only
// the element counts: the word in a title, a description or a class name says nothing.
bool robotsSayNoIndex(std::string_view head) {
  std::string lower = base::ToLowerAscii(head);
  for (size_t at = 0; (at = lower.find("<meta", at)) != std::string::npos;) {
    at += 5;
    if (at < lower.size() && !htmlSpace(lower[at]) && lower[at] != '/') continue;
    std::map<std::string, std::string> attrs = tagAttributes(std::string_view(lower).substr(at));
    auto name = attrs.find("name");
    auto content = attrs.find("content");
    if (name == attrs.end() || content == attrs.end() || base::TrimSpace(name->second) != "robots") continue;
    for (const std::string& word : base::Split(content->second, ",")) {
      std::string_view w = base::TrimSpace(word);
      if (w == "noindex" || w == "none") return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> ResolvePlayOut(std::string_view root, std::string_view argument) {
  std::string arg = files::MustSlash(base::TrimSpace(argument));
  if (!arg.empty()) {
    if (files::IsSiteTree(arg)) {
      files::SiteTree tree = ZAR_TRY(files::ReadSiteTree(root, arg));
      return ResolveOut(root, arg, "", tree);
    }
    if (UnderExport(root, files::AbsFromRel(root, arg))) return arg;
    return Fail(Errorf("site: %s is not a tree or export", arg));
  }
  std::string root_abs(root);
  std::vector<std::string> found;
  std::optional<Error> failed;
  base::Walk(root_abs, [&](const std::string& path, const base::DirEntry& entry, const Error* err) {
    if (err) {
      failed = *err;
      return base::WalkAction::Stop;
    }
    if (!entry.IsDir() || path == root_abs) return base::WalkAction::Continue;
    if (!base::Lstat(base::Join(path, files::kCompileStamp))) return base::WalkAction::Continue;
    if (auto rel = files::RelSlash(root_abs, path)) found.push_back(*rel);
    return base::WalkAction::SkipDir;
  });
  if (failed) return Fail(*failed);
  if (found.empty()) return Fail("site: no compile export (run zar compile)");
  if (found.size() > 1) return Fail("site: several exports; name a tree");
  return found.front();
}

Player::Player(std::string root, std::string out, std::string out_abs, std::shared_ptr<catalog> cat)
    : root_(std::move(root)), out_(std::move(out)), out_abs_(std::move(out_abs)), cat_(std::move(cat)) {}

Player::~Player() { (void)Close(); }

Status Player::Close() {
  // The handle stays open for the next reader of the same export.
  cat_.reset();
  return {};
}

Result<std::unique_ptr<Player>> OpenPlayer(std::string_view root, std::string_view out) {
  std::string rel = files::MustSlash(out);
  std::string abs = files::AbsFromRel(root, rel);
  if (!files::WithinVolume(root, abs)) return Fail(files::ErrPathEscapes);
  // Every request of a player server opens its export again: the stamp inside the folder
  // answers the usual case with one look at the disk, before the walk up its parents.
  bool stamped = !rel.empty() && base::Stat(base::Join(abs, files::kCompileStamp)).has_value();
  if (!stamped && !UnderExport(root, abs)) return Fail(Errorf("site: %s is not a compile export", rel));
  std::shared_ptr<catalog> cat = ZAR_TRY(openCatalogShared(abs));
  return std::unique_ptr<Player>(new Player(std::string(root), std::move(rel), std::move(abs), std::move(cat)));
}

Result<LiveResult> Player::Play(std::string_view url_path, const QueryParams& query, PlayInputs* inputs) {
  std::string path(base::TrimSpace(url_path));
  if (path.empty()) path = "/";
  if (base::HasPrefix(path, "/assets/")) return asset(std::string_view(path).substr(1));
  if (path == "/sitemap.xml") return asset("sitemap.xml");
  if (path == "/robots.txt") {
    LiveResult r;
    r.HTML = std::string(kRobots);
    r.ContentType = "text/plain; charset=utf-8";
    r.Status = 200;
    return r;
  }
  if (path == "/search" || base::HasPrefix(path, "/search/")) return search(playerFirstValue(query, "q"));
  return page(path, query, inputs);
}

Result<LiveResult> Player::page(std::string_view url_path, const QueryParams& query, PlayInputs* inputs) {
  auto found = cat_->byPath(url_path);
  // A missing page and a catalogue that fails the lookup both answer the not-found page.
  if (!found) return notFound();
  CatalogPage page = std::move(*found);
  std::optional<FacetFilters> filters = facetQuery(query);
  bool noindex = page.NoIndex;
  if (page.Kind == "listing" && filters) {
    if (filters->size() == 1) {
      const auto& [key, value] = *filters->begin();
      auto facet = cat_->byPath(canonURL(page.Path + key + "/" + safePathSeg(value)));
      if (facet) {
        page = std::move(*facet);
        filters.reset();
        noindex = page.NoIndex;
      } else {
        noindex = true;
      }
    } else {
      noindex = true;
    }
  }
  pageParam number = queryPage(playerFirstValue(query, "page"));
  if (number.beyond_first) noindex = true;
  std::string text = ZAR_TRY(compose(filters, true, number.page, page));
  if (noindex) text = ensureNoIndex(text);
  if (inputs) {
    inputs->Page = true;
    inputs->Files = {page.Chrome, page.Fragment};
  }
  return htmlPage(std::move(text), noindex);
}

Result<LiveResult> Player::search(std::string_view text) {
  std::vector<CatalogHit> hits = ZAR_TRY(cat_->search(text, kSearchLimit));
  std::string out =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"robots\" content=\"noindex\">"
      "<title>Search</title></head><body>";
  out += "<h1>Search</h1><form action=\"/search\" method=\"get\"><input type=\"search\" name=\"q\" value=\"";
  out += htmlEscape(text);
  out += "\"><button type=\"submit\">Search</button></form>";
  if (base::TrimSpace(text).empty()) {
    out += "<p>Type a query.</p>";
  } else if (hits.empty()) {
    out += "<p>No matches.</p>";
  } else {
    out += "<ul class=\"zar-listing\">";
    for (const CatalogHit& h : hits) {
      out += "<li><a href=\"" + htmlEscape(h.Path) + "\">" + htmlEscape(h.Title) + "</a>";
      if (!h.Snippet.empty()) out += "<p>" + htmlEscape(h.Snippet) + "</p>";
      out += "</li>";
    }
    out += "</ul>";
  }
  out += "</body></html>";
  return htmlPage(std::move(out), true);
}

Result<std::string> Player::compose(const std::optional<FacetFilters>& filters, bool online, int64_t page_number,
                                    const CatalogPage& page) {
  std::shared_ptr<const std::string> chrome = ZAR_TRY(readChromeShared(out_abs_, page.Chrome));
  std::shared_ptr<const Fragment> shared_frag = ZAR_TRY(readFragmentShared(out_abs_, page.Fragment));
  auto menuOf = [&]() -> Result<std::vector<menuItem>> {
    std::vector<CatalogPage> menu_pages = ZAR_TRY(cat_->menu());
    std::vector<menuItem> menu;
    if (online) {
      menu.reserve(menu_pages.size());
      for (const CatalogPage& m : menu_pages) menu.push_back({m.Title, m.Path, m.Path == page.Path});
    } else {
      std::vector<CatalogPage> all = ZAR_TRY(cat_->all());
      menu = diskMenu(menu_pages, page.ID, homeID(all));
    }
    return menu;
  };
  const bool filtered = page.Kind == "listing" && filters;
  if (!filtered && shared_frag->Queries.empty()) {
    // The fragment's own slots: the page may be one put together before.
    std::vector<menuItem> menu = ZAR_TRY(menuOf());
    if (auto kept = composed().find(chrome, shared_frag, menu, page.NoIndex)) return std::move(*kept);
    std::string html = composeHTML(*chrome, menu, page.NoIndex, *shared_frag);
    composed().keep(chrome, shared_frag, std::move(menu), page.NoIndex, html);
    return html;
  }
  Fragment frag = *shared_frag;
  SlotMap slots = frag.Slots ? std::move(*frag.Slots) : SlotMap{};
  if (filtered) {
    std::vector<CatalogPage> items = ZAR_TRY(cat_->items(page.Collection, *filters));
    std::vector<listingLink> links;
    links.reserve(items.size());
    for (const CatalogPage& it : items) links.push_back(linkTo(it));
    slots["body"] = listingHTML(links, {}, true);
  }
  int64_t number = std::max<int64_t>(page_number, 1);
  for (const auto& [slot, query] : frag.Queries) {
    std::vector<CatalogPage> items = ZAR_TRY(cat_->queryItems(query));
    int64_t size = query.Limit > 0 ? query.Limit : kDefaultQueryLimit;
    int64_t total = static_cast<int64_t>(items.size());
    // Far pages of a huge number must not overflow the window's start.
    int64_t start = number - 1 > total / size ? total : std::min(size * (number - 1), total);
    int64_t end = std::min(start + size, total);
    std::vector<listingLink> links;
    links.reserve(static_cast<size_t>(end - start));
    for (int64_t i = start; i < end; ++i) links.push_back(linkTo(items[static_cast<size_t>(i)]));
    slots[slot] = listingPageHTML(links, number, size, total, page.Path);
  }
  std::vector<menuItem> menu = ZAR_TRY(menuOf());
  frag.Slots = std::move(slots);
  return composeHTML(*chrome, menu, page.NoIndex, std::move(frag));
}

Result<LiveResult> Player::asset(std::string_view rel) {
  std::string abs = base::Join(out_abs_, files::MustSlash(rel));
  LiveResult refused;
  refused.Status = 400;
  // Only the published files go out: the assets folder and the sitemap. The rest of the
  // export (the bundle with its catalogue, the compile stamp) is the player's own input.
  std::string assets = base::Join(out_abs_, "assets");
  std::string sitemap = base::Join(out_abs_, "sitemap.xml");
  if (!files::WithinVolume(assets, abs) && abs != sitemap) return refused;
  auto info = base::Stat(abs);
  if (!info || info->IsDir()) return notFound();
  // Checked again with links resolved: a link among the assets must not lead into the
  // bundle or out of the export.
  auto real = base::EvalSymlinks(abs);
  auto real_out = base::EvalSymlinks(out_abs_);
  if (!real || !real_out) return notFound();
  if (!files::WithinVolume(base::Join(*real_out, "assets"), *real) && *real != base::Join(*real_out, "sitemap.xml")) {
    return refused;
  }
  LiveResult r;
  r.Status = 200;
  r.File = std::move(*real);
  return r;
}

std::optional<FacetFilters> facetQuery(const QueryParams& query) {
  FacetFilters filters;
  for (const auto& [key, values] : query) {
    if (key == "q" || key == "page" || values.empty()) continue;
    if (base::TrimSpace(values.front()).empty()) continue;
    filters[key] = values.front();
  }
  if (filters.empty()) return std::nullopt;
  return filters;
}

std::string ensureNoIndex(std::string_view text) {
  size_t head = text.find("</head>");
  if (head == std::string_view::npos || robotsSayNoIndex(text.substr(0, head))) return std::string(text);
  std::string out(text.substr(0, head));
  out += "  <meta name=\"robots\" content=\"noindex\">\n";
  out += text.substr(head);
  return out;
}

}  // namespace zar::site
