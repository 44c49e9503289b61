#include "site/page.h"

#include <algorithm>

#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "site/assets.h"
#include "site/listing.h"
#include "site/slots.h"

namespace zar::site {
namespace {

const files::LayoutAsset* pageFirstAsset(const files::Layout& layout, std::string_view role) {
  if (!layout.Assets) return nullptr;
  for (const files::LayoutAsset& a : *layout.Assets) {
    if (base::EqualFoldAscii(a.Role, role)) return &a;
  }
  return nullptr;
}

// The node's layout; a missing default layout says so, the node's own failure is its own.
Result<pageLayout> readNodeLayout(std::string_view root, const files::SiteTreeNode& node) {
  pageLayout l = loadPageLayout(root, node);
  if (!l.layout) {
    if (node.Layout && !node.Layout->File.empty()) return Fail(l.layout.error());
    return Fail(Errorf("site: no layout: %w", l.layout.error()));
  }
  return l;
}

std::string stylesheetBase(std::string_view file) {
  while (!file.empty() && file.back() == '/') file.remove_suffix(1);
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return file.empty() ? std::string("/") : std::string(file);
}

std::string fillTitle(std::string html, const std::string& title) {
  constexpr std::string_view kEmpty = "<title></title>";
  if (size_t at = html.find(kEmpty); at != std::string::npos) {
    html.replace(at, kEmpty.size(), "<title>" + htmlEscape(title) + "</title>");
  }
  return html;
}

std::string pageTitle(const files::SiteTreeNode& node) { return node.Title.empty() ? node.ID : node.Title; }

// The page HTML over an already read layout.
Result<pageHTML> renderPage(std::string_view root, std::string_view out_abs, int depth, std::string_view root_id,
                            const RenderDocFunc& render_doc,
                            const std::function<std::string(std::string_view)>& content_url,
                            const files::SiteTreeNode& node, const std::vector<navNode>& nav,
                            const PathResolver& resolve, const files::Layout& layout,
                            LayoutFiles* shared = nullptr) {
  std::string kind = base::ToLowerString(base::TrimUnicodeSpace(layout.Kind));
  if (!kind.empty() && kind != "html") return Fail(Errorf("site: unknown layout kind %q", layout.Kind));
  const files::LayoutAsset* tmpl = pageFirstAsset(layout, "template");
  if (!tmpl || tmpl->File.empty()) return Fail("site: layout has no template asset");
  std::string html;
  const std::string* known = nullptr;
  if (shared) {
    if (auto it = shared->templates.find(tmpl->File); it != shared->templates.end()) known = &it->second;
  }
  if (known) {
    html = *known;
  } else {
    html = ZAR_TRY(readTemplate(root, tmpl->File));
    if (shared) shared->templates.emplace(tmpl->File, html);
  }
  if (layout.Assets) {
    for (const files::LayoutAsset& a : *layout.Assets) {
      if (base::EqualFoldAscii(a.Role, "template") || a.File.empty()) continue;
      const std::string name = shared ? assetBaseName(a.File) : std::string();
      if (shared) {
        if (auto it = shared->copied.find(name); it != shared->copied.end() && it->second == a.File) continue;
      }
      ZAR_CHECK(copyAsset(root, out_abs, a.File, resolve));
      if (shared) shared->copied.insert_or_assign(name, a.File);
    }
  }
  publisher pub;
  pub.root = std::string(root);
  pub.out = std::string(out_abs);
  pub.page = node.ID;
  pub.contentURL = content_url;
  pub.resolve = resolve;
  if (const files::LayoutAsset* css = pageFirstAsset(layout, "stylesheet"); css && !css->File.empty()) {
    html = rewriteStylesheet(html, stylesheetBase(css->File));
  }
  SlotMap slots;
  if (layout.Slots) {
    for (const files::LayoutSlot& s : *layout.Slots) slots[s.ID] = slotHTML(pub, render_doc, node, s);
  }
  html = fillSlots(html, slots);
  html = fillEach(html, "menu", menuItems(node.ID, root_id, nav));
  html = rewriteInspectorURLs(html, pub);
  html = fillTitle(std::move(html), pageTitle(node));
  if (depth > 0) {
    std::string up;
    for (int i = 0; i < depth; ++i) up += "../";
    std::string out;
    size_t pos = 0;
    for (size_t at; (at = html.find("\"assets/", pos)) != std::string::npos; pos = at + 1) {
      out.append(html, pos, at + 1 - pos);
      out += up;
    }
    out.append(html, pos);
    html = std::move(out);
  }
  return pageHTML{std::move(html), std::move(pub.warnings)};
}

void appendAll(std::vector<std::string>& to, std::vector<std::string>&& from) {
  for (std::string& s : from) to.push_back(std::move(s));
}

}  // namespace

Status validNodeID(std::string_view id) {
  if (id.empty() || id.find("..") != std::string_view::npos || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos) {
    return Fail(Errorf("site: bad node id %q", id));
  }
  return {};
}

bool insertSiblings(std::string& html, const SiblingNav& nav) {
  if (html.find("class=\"zar-siblings\"") != std::string::npos) return false;
  std::string block = siblingsHTML(nav.Prev ? &*nav.Prev : nullptr, nav.Next ? &*nav.Next : nullptr);
  size_t at = html.find("</main>");
  if (at == std::string::npos) at = html.find("</body>");
  if (at == std::string::npos) at = html.size();
  html.insert(at, block);
  return true;
}

int pageDepth(std::string_view id, std::string_view root_id) {
  if (id == root_id) return 0;
  int depth = 1;
  for (char c : id) {
    if (c == '/') ++depth;
  }
  return depth;
}

Result<pageHTML> compilePage(std::string_view root, std::string_view out_abs, int depth, std::string_view root_id,
                             const RenderDocFunc& render_doc,
                             const std::function<std::string(std::string_view)>& content_url,
                             const files::SiteTreeNode& node, const std::vector<navNode>& nav,
                             const PathResolver& resolve) {
  pageLayout l = ZAR_TRY(readNodeLayout(root, node));
  return renderPage(root, out_abs, depth, root_id, render_doc, content_url, node, nav, resolve, *l.layout);
}

Result<compiledPage> compileOnePage(std::string_view root, std::string_view out_abs, std::string_view out_rel,
                                    std::string_view tree_path, catalog& cat, const pageJob& job) {
  static const CompileOpts kNoOpts;
  static const std::vector<navNode> kNoNav;
  const CompileOpts& opts = job.opts ? *job.opts : kNoOpts;
  const std::vector<navNode>& nav = job.nav ? *job.nav : kNoNav;
  const files::SiteTreeNode& node = job.node;
  if (opts.Context.Done()) return Fail(opts.Context.Err().error());

  int depth = pageDepth(node.ID, job.rootID);
  // Read once per tree: the page file and the bundle of every page of a layout are
  // built from the same layout.
  std::string layout_path =
      node.Layout && !node.Layout->File.empty() ? node.Layout->File : std::string(kDefaultLayoutPath);
  const files::Layout* layout = nullptr;
  pageLayout read;
  if (job.layouts) {
    if (auto it = job.layouts->find(layout_path); it != job.layouts->end()) layout = &it->second;
  }
  if (!layout) {
    read = ZAR_TRY(readNodeLayout(root, node));
    layout = &*read.layout;
    if (job.layouts) layout = &job.layouts->emplace(layout_path, std::move(*read.layout)).first->second;
  }
  pageHTML page = ZAR_TRY(renderPage(root, out_abs, depth, job.rootID, opts.RenderDoc, opts.ContentURL, node, nav,
                                     opts.ResolvePath, *layout, job.layoutFiles));
  std::vector<std::string> warnings = std::move(page.warnings);

  slotQueries queries = evalSlotQueries(tree_path, job.rootID, cat, job.nodes, node);
  appendAll(warnings, std::move(queries.warnings));
  base::Time now = opts.Now.IsZero() ? base::Time::Now() : opts.Now;
  // A pick leaves out what is not yet published at the compile's time.
  if (opts.Unproven && std::any_of(node.Slots.begin(), node.Slots.end(),
                                   [](const auto& s) { return s.second.Pick.has_value(); })) {
    ++*opts.Unproven;
  }
  slotPicks picks = evalSlotPicks(root, tree_path, job.nodes, opts.ListDocs, opts.RenderDoc, node, now, "");
  appendAll(warnings, std::move(picks.warnings));

  SlotMap overrides;
  if (queries.html) overrides = *queries.html;
  for (auto& [k, v] : picks.html) overrides[k] = v;
  if (job.overrides) {
    for (const auto& [k, v] : *job.overrides) overrides[k] = v;
  }
  if (!overrides.empty()) page.html = overrideSlots(page.html, overrides);
  if (job.siblings) insertSiblings(page.html, *job.siblings);

  // A write that fails through the tree's writer fails the tree when its pages are done.
  const std::string& label = job.collection.empty() ? node.ID : job.collection;
  std::string file = pageFile(node.ID, job.rootID);
  if (job.writer) {
    job.writer->put(base::Join(out_abs, file), std::move(page.html), label);
  } else {
    ZAR_CHECK(writeExportFile(base::Join(out_abs, file), page.html));
  }

  ChromeMap local_chromes;
  ChromeMap& chromes = job.chromes ? *job.chromes : local_chromes;
  std::string chrome = ZAR_TRY(writeChrome(root, out_abs, layout_path, *layout, chromes));

  publisher abs_pub;
  abs_pub.root = std::string(root);
  abs_pub.out = std::string(out_abs);
  abs_pub.page = node.ID;
  abs_pub.absolute = true;
  abs_pub.contentURL = opts.ContentURL;
  abs_pub.resolve = opts.ResolvePath;
  SlotMap frag_slots;
  if (layout->Slots) {
    for (const files::LayoutSlot& s : *layout->Slots) {
      frag_slots[s.ID] = slotHTML(abs_pub, opts.RenderDoc, node, s);
    }
  }
  for (const auto& [k, v] : overrides) frag_slots[k] = v;
  appendAll(warnings, std::move(abs_pub.warnings));

  std::string title = pageTitle(node);
  static const std::map<std::string, ListingQuery> kNoQueries;
  Fragment frag = pageFragment(node.ID, title, job.kind, chrome, frag_slots,
                               queries.queries ? *queries.queries : kNoQueries,
                               job.siblings ? &*job.siblings : nullptr);
  if (job.fragmentSlots) {
    for (const auto& [k, v] : *job.fragmentSlots) (*frag.Slots)[k] = v;
  }
  if (job.writer) {
    std::string encoded = ZAR_TRY(json::EncodeIndentedLine(frag));
    job.writer->put(base::Join(out_abs, fragmentRel(node.ID)), std::move(encoded), label);
  } else {
    ZAR_CHECK(writeFragmentRecord(out_abs, frag));
  }

  std::string text;
  if (auto body = frag_slots.find("body"); body != frag_slots.end()) text = stripTags(body->second);
  if (text.empty()) {
    for (const auto& [k, v] : frag_slots) text += " " + stripTags(v);
  }
  CatalogPage row;
  row.ID = node.ID;
  if (node.ID.empty() || node.ID == job.rootID) {
    row.Path = "/";
  } else {
    row.Path = "/" + std::string(trimSlashes(node.ID)) + "/";
  }
  row.Title = title;
  row.Kind = job.kind;
  row.Collection = job.collection;
  row.Source = job.source;
  row.Fragment = fragmentRel(node.ID);
  row.Chrome = chrome;
  row.Menu = !node.MenuOff && (job.kind == "page" || job.kind == "listing");
  ZAR_CHECK(cat.put(text, row));

  if (opts.pageCount) {
    int count = ++*opts.pageCount;
    if (opts.OnProgress) opts.OnProgress(Progress{"compiling", 0, 0, count});
  }
  compiledPage out;
  out.page = Page{node.ID, files::MustSlash(std::string(out_rel) + "/" + file), std::string(tree_path), job.kind};
  out.warnings = std::move(warnings);
  return out;
}

std::string sitemapLoc(const Page& page, std::string_view out_rel) {
  std::string p = files::MustSlash(page.Path);
  std::string prefix = files::MustSlash(out_rel);
  if (!prefix.empty() && base::HasPrefix(p, prefix + "/")) p.erase(0, prefix.size() + 1);
  if (base::HasSuffix(p, "index.html")) p.resize(p.size() - std::string_view("index.html").size());
  std::string_view inner = trimSlashes(p);
  if (inner.empty()) return "/";
  return "/" + std::string(inner) + "/";
}

Status writeSitemap(std::string_view out_abs, std::string_view out_rel, const std::vector<Page>& pages) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const Page& p : pages) {
    if (p.Kind == "facet") continue;
    text += "  <url><loc>" + htmlEscape(sitemapLoc(p, out_rel)) + "</loc></url>\n";
  }
  text += "</urlset>\n";
  return writeExportFile(base::Join(out_abs, "sitemap.xml"), text);
}

}  // namespace zar::site
