#include "site/page.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "site/assets.h"
#include "site/listing.h"
#include "site/slots.h"

namespace zar::site {
namespace {

// Threads that work out the pages of a run ahead of their turn, at most (fewer on a
// smaller machine), and how far ahead of the page being written they may go: each page
// waiting holds its HTML, fragment and text.
constexpr size_t kPageThreads = 8;
constexpr size_t kPagesAhead = 64;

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
                            LayoutFiles* shared = nullptr, std::vector<pendingCopy>* deferred = nullptr) {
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
  pub.deferred = deferred;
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

namespace {

// What a page's compile works out before it writes anything: the page file's HTML,
// the fragment and catalogue row (their chrome still to be named), the catalogue text
// and the warnings, and, when the page was worked out ahead of its turn, the copies its
// publishers left to that turn.
struct pagePrepared {
  std::string layoutPath;
  const files::Layout* layout = nullptr;
  std::string file;  // the page file, relative to the stage
  std::string html;
  Fragment frag;
  std::optional<std::string> encoded;  // the fragment as written, once its chrome is known
  std::string text;
  CatalogPage row;
  std::vector<std::string> warnings;
  std::vector<pendingCopy> copies;     // the page file's publisher's, warnings from 0
  std::vector<pendingCopy> absCopies;  // the fragment's publisher's, warnings from absAt
  size_t absAt = 0;
};

// The layout of a job's node from the tree's cache, reading and caching it when absent
// (never when ahead is set: the caller made sure it is there).
Result<std::pair<std::string, const files::Layout*>> jobLayout(std::string_view root, const pageJob& job,
                                                                 pageLayout& read) {
  const files::SiteTreeNode& node = job.node;
  std::string layout_path = nodeLayoutPath(node);
  if (job.layouts) {
    if (auto it = job.layouts->find(layout_path); it != job.layouts->end()) {
      return std::pair{std::move(layout_path), &it->second};
    }
  }
  read = ZAR_TRY(readNodeLayout(root, node));
  const files::Layout* layout = &*read.layout;
  if (job.layouts) layout = &job.layouts->emplace(layout_path, std::move(*read.layout)).first->second;
  return std::pair{std::move(layout_path), layout};
}

// Steps of compileOnePage up to its first write. ahead: the page is worked out on
// another thread before its turn, so its publishers' copies wait for that turn, and
// the catalogue, which earlier pages are still filling, is not read (the caller made
// sure the page has no query or pick slot).
Result<pagePrepared> preparePage(std::string_view root, std::string_view out_abs, std::string_view tree_path,
                                 catalog* cat, const pageJob& job, bool ahead, pageLayout& read) {
  static const CompileOpts kNoOpts;
  static const std::vector<navNode> kNoNav;
  const CompileOpts& opts = job.opts ? *job.opts : kNoOpts;
  const std::vector<navNode>& nav = job.nav ? *job.nav : kNoNav;
  const files::SiteTreeNode& node = job.node;
  if (opts.Context.Done()) return Fail(opts.Context.Err().error());

  pagePrepared out;
  int depth = pageDepth(node.ID, job.rootID);
  // Read once per tree: the page file and the bundle of every page of a layout are
  // built from the same layout.
  std::tie(out.layoutPath, out.layout) = ZAR_TRY(jobLayout(root, job, read));
  pageHTML page = ZAR_TRY(renderPage(root, out_abs, depth, job.rootID, opts.RenderDoc, opts.ContentURL, node, nav,
                                     opts.ResolvePath, *out.layout, job.layoutFiles,
                                     ahead ? &out.copies : nullptr));
  out.warnings = std::move(page.warnings);

  slotQueries queries;
  if (cat) queries = evalSlotQueries(tree_path, job.rootID, *cat, job.nodes, node);
  appendAll(out.warnings, std::move(queries.warnings));
  base::Time now = opts.Now.IsZero() ? base::Time::Now() : opts.Now;
  // A pick leaves out what is not yet published at the compile's time.
  if (opts.Unproven && std::any_of(node.Slots.begin(), node.Slots.end(),
                                   [](const auto& s) { return s.second.Pick.has_value(); })) {
    ++*opts.Unproven;
  }
  slotPicks picks;
  if (!ahead) picks = evalSlotPicks(root, tree_path, job.nodes, opts.ListDocs, opts.RenderDoc, node, now, "");
  appendAll(out.warnings, std::move(picks.warnings));

  SlotMap overrides;
  if (queries.html) overrides = *queries.html;
  for (auto& [k, v] : picks.html) overrides[k] = v;
  if (job.overrides) {
    for (const auto& [k, v] : *job.overrides) overrides[k] = v;
  }
  if (!overrides.empty()) page.html = overrideSlots(page.html, overrides);
  if (job.siblings) insertSiblings(page.html, *job.siblings);
  out.file = pageFile(node.ID, job.rootID);
  out.html = std::move(page.html);

  publisher abs_pub;
  abs_pub.root = std::string(root);
  abs_pub.out = std::string(out_abs);
  abs_pub.page = node.ID;
  abs_pub.absolute = true;
  abs_pub.contentURL = opts.ContentURL;
  abs_pub.resolve = opts.ResolvePath;
  if (ahead) abs_pub.deferred = &out.absCopies;
  SlotMap frag_slots;
  if (out.layout->Slots) {
    for (const files::LayoutSlot& s : *out.layout->Slots) {
      frag_slots[s.ID] = slotHTML(abs_pub, opts.RenderDoc, node, s);
    }
  }
  for (const auto& [k, v] : overrides) frag_slots[k] = v;
  out.absAt = out.warnings.size();
  appendAll(out.warnings, std::move(abs_pub.warnings));

  std::string title = pageTitle(node);
  static const std::map<std::string, ListingQuery> kNoQueries;
  out.frag = pageFragment(node.ID, title, job.kind, "", frag_slots, queries.queries ? *queries.queries : kNoQueries,
                          job.siblings ? &*job.siblings : nullptr);
  if (job.fragmentSlots) {
    for (const auto& [k, v] : *job.fragmentSlots) (*out.frag.Slots)[k] = v;
  }
  // The chrome is named by the first page of its layout; every later one finds it.
  if (job.chromes && job.writer) {
    if (auto it = job.chromes->find(out.layoutPath); it != job.chromes->end()) {
      out.frag.Chrome = it->second;
      out.encoded = ZAR_TRY(json::EncodeIndentedLine(out.frag));
    }
  }

  if (auto body = frag_slots.find("body"); body != frag_slots.end()) out.text = stripTags(body->second);
  if (out.text.empty()) {
    for (const auto& [k, v] : frag_slots) out.text += " " + stripTags(v);
  }
  CatalogPage& row = out.row;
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
  row.Menu = !node.MenuOff && (job.kind == "page" || job.kind == "listing");
  return out;
}

// A page's progress, told once its catalogue row is made.
void tellPage(const pageJob& job) {
  if (!job.opts || !job.opts->pageCount) return;
  int count = ++*job.opts->pageCount;
  if (job.opts->OnProgress) job.opts->OnProgress(Progress{"compiling", 0, 0, count});
}

// The writes of compileOnePage, in its order, for a page worked out by preparePage;
// tell: its progress is told here (else by the caller once its row is made).
Result<compiledPage> commitPage(std::string_view root, std::string_view out_abs, std::string_view out_rel,
                                std::string_view tree_path, catalog& cat, const pageJob& job, pagePrepared p,
                                bool tell = true) {
  const files::SiteTreeNode& node = job.node;
  size_t added = runCopies(p.copies, 0, p.warnings);
  runCopies(p.absCopies, p.absAt + added, p.warnings);

  // A write that fails through the tree's writer fails the tree when its pages are done.
  const std::string& label = job.collection.empty() ? node.ID : job.collection;
  std::string path = files::MustSlash(std::string(out_rel) + "/" + p.file);
  if (job.writer) {
    job.writer->put(base::Join(out_abs, p.file), std::move(p.html), label, path);
  } else {
    ZAR_CHECK(writeExportFile(base::Join(out_abs, p.file), p.html));
  }

  ChromeMap local_chromes;
  ChromeMap& chromes = job.chromes ? *job.chromes : local_chromes;
  std::string chrome = ZAR_TRY(writeChrome(root, out_abs, p.layoutPath, *p.layout, chromes));
  if (p.encoded && p.frag.Chrome != chrome) p.encoded.reset();
  p.frag.Chrome = chrome;
  if (job.writer) {
    if (!p.encoded) p.encoded = ZAR_TRY(json::EncodeIndentedLine(p.frag));
    job.writer->put(base::Join(out_abs, fragmentRel(node.ID)), std::move(*p.encoded), label);
  } else {
    ZAR_CHECK(writeFragmentRecord(out_abs, p.frag));
  }

  p.row.Chrome = chrome;
  ZAR_CHECK(cat.put(p.text, p.row));
  if (tell) tellPage(job);

  compiledPage out;
  out.page = Page{node.ID, std::move(path), std::string(tree_path), job.kind};
  out.warnings = std::move(p.warnings);
  return out;
}

// Whether a job's page can be worked out ahead of its turn: it reads nothing that
// earlier pages write (no query or pick slot), and its layout, template, assets and
// chrome are already in the tree's caches, so it changes none of them.
bool aheadable(const pageJob& job) {
  if (!job.layouts || !job.layoutFiles || !job.chromes || !job.writer) return false;
  for (const auto& [name, slot] : job.node.Slots) {
    if (slot.Query || slot.Pick) return false;
  }
  const std::string layout_path = nodeLayoutPath(job.node);
  auto layout = job.layouts->find(layout_path);
  if (layout == job.layouts->end() || !job.chromes->contains(layout_path)) return false;
  const files::Layout& l = layout->second;
  if (const files::LayoutAsset* tmpl = pageFirstAsset(l, "template"); !tmpl || !job.layoutFiles->templates.contains(tmpl->File)) {
    return false;
  }
  if (l.Assets) {
    for (const files::LayoutAsset& a : *l.Assets) {
      if (base::EqualFoldAscii(a.Role, "template") || a.File.empty()) continue;
      auto it = job.layoutFiles->copied.find(assetBaseName(a.File));
      if (it == job.layoutFiles->copied.end() || it->second != a.File) return false;
    }
  }
  return true;
}

}  // namespace

Result<compiledPage> compileOnePage(std::string_view root, std::string_view out_abs, std::string_view out_rel,
                                    std::string_view tree_path, catalog& cat, const pageJob& job) {
  pageLayout read;
  pagePrepared p = ZAR_TRY(preparePage(root, out_abs, tree_path, &cat, job, false, read));
  return commitPage(root, out_abs, out_rel, tree_path, cat, job, std::move(p));
}

Status compilePagesInOrder(std::string_view root, std::string_view out_abs, std::string_view out_rel,
                           std::string_view tree_path, catalog& cat, const std::vector<pageJob>& jobs,
                           const std::function<Status(size_t, compiledPage)>& done) {
  const size_t n = jobs.size();
  size_t i = 0;
  // Making a folder waits its turn for the folder it goes in: the run's folders are
  // made while its pages are worked out.
  if (n > 0 && jobs[0].writer) {
    std::vector<std::string> ids;
    ids.reserve(n);
    for (const pageJob& job : jobs) ids.push_back(job.node.ID);
    expectPages(*jobs[0].writer, out_abs, ids, jobs[0].rootID);
  }
  // The first page fills the tree's caches of its layout (and names its chrome), after
  // which the rest may be worked out ahead.
  if (n > 0) {
    ZAR_CHECK(done(0, ZAR_TRY(compileOnePage(root, out_abs, out_rel, tree_path, cat, jobs[0]))));
    i = 1;
  }
  const size_t workers = std::min<size_t>({kPageThreads, n - i, std::max(1u, std::thread::hardware_concurrency())});
  bool ahead = workers > 1;
  for (size_t k = i; ahead && k < n; ++k) ahead = aheadable(jobs[k]);
  if (!ahead) {
    for (; i < n; ++i) ZAR_CHECK(done(i, ZAR_TRY(compileOnePage(root, out_abs, out_rel, tree_path, cat, jobs[i]))));
    return {};
  }

  // Workers take pages in order, at most kPagesAhead beyond the one being written; this
  // thread writes each in its turn, so files, rows, progress and warnings come out as
  // they would one page after another. Each side is woken only when the other has
  // something for it: a wake-up per page costs more than the page's own writes.
  constexpr size_t kNobody = SIZE_MAX;
  std::mutex mu;
  std::condition_variable page_ready;  // the page this thread waits for was worked out
  std::condition_variable room;        // a page was written, so workers may go on
  std::vector<std::optional<Result<pagePrepared>>> prepared(n);
  size_t claimed = i;
  size_t writing = i;
  size_t awaited = kNobody;  // the page this thread waits for
  size_t idle = 0;           // workers waiting for room and not yet woken
  bool stop = false;
  auto work = [&] {
    for (;;) {
      size_t k;
      {
        std::unique_lock lk(mu);
        if (claimed < n && claimed >= writing + kPagesAhead) {
          // Out of room: back to work once half the pages ahead are written.
          ++idle;
          room.wait(lk, [&] { return stop || claimed + kPagesAhead / 2 <= writing + kPagesAhead; });
        }
        if (stop || claimed >= n) return;
        if (claimed >= writing + kPagesAhead) continue;
        k = claimed++;
      }
      pageLayout unused;
      Result<pagePrepared> p = preparePage(root, out_abs, tree_path, nullptr, jobs[k], true, unused);
      bool wake = false;
      {
        std::lock_guard lk(mu);
        prepared[k] = std::move(p);
        wake = awaited == k;
      }
      if (wake) page_ready.notify_one();
    }
  };
  struct pool {
    std::mutex& mu;
    std::condition_variable& room;
    bool& stop;
    std::vector<std::jthread> threads;
    ~pool() {
      {
        std::lock_guard lk(mu);
        stop = true;
      }
      room.notify_all();
      threads.clear();
    }
  } running{mu, room, stop, {}};
  for (size_t w = 0; w < workers; ++w) running.threads.emplace_back(work);
  // The catalogue makes the rows on a thread of its own meanwhile, in their order; a
  // page's progress is told once its row is made, so it never runs ahead of a failed
  // write. A failure of the queued writes belongs to an earlier page than any failure
  // met since, so it is the run's.
  cat.deferWrites();
  std::vector<uint64_t> row_at(n, 0);  // the writes queued once each page's row was
  size_t told = i;                     // pages before it have had their progress told
  auto tell_made = [&](size_t upto) {
    const uint64_t made = cat.written();
    for (; told < upto && row_at[told] <= made; ++told) tellPage(jobs[told]);
  };
  auto settled = [&](size_t upto) -> Status {
    Status st = cat.settle();
    tell_made(upto);
    return st;
  };
  auto fail = [&](size_t upto, const Error& err) -> Status {
    ZAR_CHECK(settled(upto));
    return Fail(err);
  };
  for (; i < n; ++i) {
    Result<pagePrepared> p = Fail(Error("page not worked out"));
    {
      std::unique_lock lk(mu);
      awaited = i;
      page_ready.wait(lk, [&] { return prepared[i].has_value(); });
      awaited = kNobody;
      p = std::move(*prepared[i]);
      prepared[i].reset();
    }
    // A compile cancelled since is noticed at the page's turn, as one after another.
    const CompileOpts* opts = jobs[i].opts;
    if (opts && opts->Context.Done()) return fail(i, opts->Context.Err().error());
    if (!p) return fail(i, p.error());
    Result<compiledPage> page = commitPage(root, out_abs, out_rel, tree_path, cat, jobs[i], std::move(*p), false);
    if (!page) return fail(i, page.error());
    row_at[i] = cat.queued();
    if (Status st = done(i, std::move(*page)); !st) return fail(i + 1, st.error());
    tell_made(i + 1);
    bool wake = false;
    {
      std::lock_guard lk(mu);
      writing = i + 1;
      if (idle > 0 && claimed + kPagesAhead / 2 <= writing + kPagesAhead) {
        wake = true;
        idle = 0;
      }
    }
    if (wake) room.notify_all();
  }
  return settled(n);
}

void expectPages(exportWriter& writer, std::string_view out_abs, const std::vector<std::string>& ids,
                 std::string_view root_id) {
  std::vector<std::string> files;
  files.reserve(2 * ids.size());
  for (const std::string& id : ids) {
    files.push_back(base::Join(out_abs, pageFile(id, root_id)));
    files.push_back(base::Join(out_abs, fragmentRel(id)));
  }
  writer.expect(files);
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
