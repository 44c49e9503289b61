#include "site/compile.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/config.h"
#include "files/index/paths.h"
#include "files/index/shards.h"
#include "files/scan/ignore.h"
#include "site/catalog.h"
#include "site/collection.h"
#include "site/current.h"
#include "site/inputs.h"
#include "site/nav.h"
#include "site/page.h"

namespace zar::site {
namespace {

constexpr std::string_view kInputChanged = "A site input changed during compile. Compile the site again.";

// One planned tree.
struct job {
  std::string rel;
  files::SiteTree tree;
  std::string out;
};

// Runs a stage's clean-up on every way out; after the swap the stage is gone and it
// has nothing left to remove.
struct stageGuard {
  std::function<void()> cleanup;
  ~stageGuard() {
    if (cleanup) cleanup();
  }
};

// Each path's first answer of a hook, shared by the threads of one tree's compile.
class answerMemo {
 public:
  Result<std::string> get(std::string_view path, const std::function<Result<std::string>(std::string_view)>& ask) {
    {
      std::lock_guard lk(mu_);
      if (auto it = answers_.find(path); it != answers_.end()) return it->second;
    }
    Result<std::string> got = ask(path);
    std::lock_guard lk(mu_);
    return answers_.emplace(std::string(path), std::move(got)).first->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Result<std::string>, std::less<>> answers_;
};

// The options one tree compiles with: every path resolved, every document rendered and
// every document listed is recorded in the tree's inputs, and progress is reported in
// terms of the whole compile.
CompileOpts treeOptions(const CompileOpts& opts, inputSet& inputs, int index, int total, int pages_before) {
  CompileOpts t = opts;
  inputSet* in = &inputs;
  // Every page resolves its layout's assets and every item renders its document for the
  // page file and again for its fragment: each answer is asked of the caller once per
  // tree. An input that changes meanwhile fails the tree's input check anyway.
  // Pages worked out ahead ask from several threads at once (the callers' own hooks
  // are thread-safe): two asks of one path may both reach the caller, the first answer
  // kept.
  PathResolver resolve = opts.ResolvePath;
  auto resolved = std::make_shared<answerMemo>();
  t.ResolvePath = [in, resolve, resolved](std::string_view path) -> Result<std::string> {
    ZAR_CHECK(in->add(path));
    if (!resolve) return std::string();
    return resolved->get(path, resolve);
  };
  if (opts.RenderDoc) {
    auto render = opts.RenderDoc;
    auto rendered = std::make_shared<answerMemo>();
    t.RenderDoc = [in, render, rendered](std::string_view path) -> Result<std::string> {
      ZAR_CHECK(in->add(path));
      return rendered->get(path, render);
    };
  }
  if (opts.ListDocs) {
    auto list = opts.ListDocs;
    t.ListDocs = [in, list](const CollectQuery& q) -> Result<std::vector<CollectDoc>> {
      std::vector<CollectDoc> docs = ZAR_TRY(list(q));
      // The type store first, so its failure is still told before any document's; its
      // digest (a read of the whole store) is taken beside the documents' own. A list
      // whose caller settles has them taken beside the pages made from it: settling
      // tells their failure first, as the list would have.
      std::vector<std::string> paths;
      paths.reserve(docs.size() + 1);
      paths.emplace_back(kTypeStoreInput);
      for (const CollectDoc& d : docs) paths.push_back(d.Path);
      if (q.Settles) {
        in->addAllAhead(std::move(paths));
      } else {
        ZAR_CHECK(in->addAll(paths));
      }
      return docs;
    };
    t.SettleDocs = [in, settle = opts.SettleDocs]() -> Status {
      ZAR_CHECK(in->settle());
      return settle ? settle() : Status{};
    };
  }
  if (opts.OnProgress) {
    auto report = opts.OnProgress;
    t.OnProgress = [report, index, total, pages_before](const Progress& p) {
      report(Progress{p.Phase, index, total, p.Pages + pages_before});
    };
  } else {
    t.OnProgress = nullptr;
  }
  t.pageCount = std::make_shared<int>(0);
  return t;
}

Error nodeError(std::string_view tree_path, std::string_view id, const Error& err) {
  return Errorf("%s node %s: %w", tree_path, id, err);
}

}  // namespace

std::vector<std::string> appendUnique(std::vector<std::string> list, const std::vector<std::string>& add) {
  std::set<std::string> seen(list.begin(), list.end());
  for (const std::string& raw : add) {
    std::string s(base::TrimSpace(raw));
    if (s.empty() || !seen.insert(s).second) continue;
    list.push_back(std::move(s));
  }
  return list;
}

Result<std::vector<std::string>> listTrees(std::string_view root, std::string_view tree) {
  if (!base::TrimSpace(tree).empty()) {
    std::string rel = files::MustSlash(tree);
    if (!files::IsSiteTree(rel)) return Fail(files::ErrNotSiteTree);
    return std::vector<std::string>{rel};
  }
  const std::vector<std::string> patterns = config::Defaults().Scan.Ignore;
  std::vector<std::string> out;
  std::optional<Error> failed;
  std::string root_s(root);
  base::Walk(root_s, [&](const std::string& path, const base::DirEntry& entry, const Error* err) {
    if (err) {
      failed = *err;
      return base::WalkAction::Stop;
    }
    auto rel = files::RelSlash(root_s, path);
    if (!rel) return base::WalkAction::Continue;
    std::string r = *rel == "." ? std::string() : *rel;
    if (entry.IsDir()) {
      if (files::Ignored(r, patterns)) return base::WalkAction::SkipDir;
      // An export, an unfinished stage or a leftover backup: never a source.
      if (base::Lstat(base::Join(path, files::kCompileStamp))) return base::WalkAction::SkipDir;
      return base::WalkAction::Continue;
    }
    // A link is not followed: a tree is compiled from where it is.
    if (entry.IsSymlink()) return base::WalkAction::Continue;
    if (!files::Ignored(r, patterns) && files::IsSiteTree(r)) out.push_back(std::move(r));
    return base::WalkAction::Continue;
  });
  if (failed) return Fail(*failed);
  return out;
}

Result<treePages> compileTree(std::string_view root, std::string_view stage_abs, std::string_view tree_path,
                              std::string_view out_rel, const files::SiteTree& tree, const CompileOpts& opts,
                              const std::function<void()>& read) {
  static const std::vector<files::SiteTreeNode> kNoNodes;
  const std::vector<files::SiteTreeNode>& nodes = tree.Nodes ? *tree.Nodes : kNoNodes;
  NodeTable table = nodeTable(nodes);
  std::vector<navNode> nav = navPages(root, tree.Root, nodes, table);
  std::unique_ptr<catalog> cat = ZAR_TRY(openCatalogWrite(stage_abs));
  ChromeMap chromes;
  LayoutCache layouts;
  LayoutFiles layout_files;
  // The export this stage replaces, when there is one: its unchanged files are kept.
  std::string previous = files::AbsFromRel(root, out_rel);
  if (!base::Lstat(base::Join(previous, files::kCompileStamp))) previous.clear();
  exportWriter writer(std::string(stage_abs), std::move(previous), std::string(root));
  if (opts.OnPageStaged) writer.announceTo(opts.OnPageStaged);

  auto body = [&]() -> Result<treePages> {
    treePages out;
    std::vector<const files::SiteTreeNode*> collections;
    std::vector<const files::SiteTreeNode*> pages;
    for (const files::SiteTreeNode& node : nodes) {
      std::string_view t = base::TrimUnicodeSpace(node.Type);
      if (t == "gate") {
        if (!whenOpen(root, node.When) && node.When && !base::TrimUnicodeSpace(node.When->File).empty()) {
          out.warnings.push_back(Sprintf("%s: gate %s closed (missing %s)", tree_path, node.ID, node.When->File));
        }
        continue;
      }
      if (auto gate = closedGate(root, table, node.ID)) {
        out.warnings.push_back(Sprintf("%s: skip node %s (gate %s)", tree_path, node.ID, *gate));
        continue;
      }
      if (auto hidden = privatePage(table, node.ID)) {
        out.warnings.push_back(Sprintf("%s: skip node %s (not public %s)", tree_path, node.ID, *hidden));
        continue;
      }
      if (auto ok = validNodeID(node.ID); !ok) return Fail(nodeError(tree_path, node.ID, ok.error()));
      if (t == "collection") {
        collections.push_back(&node);
      } else if (t.empty() || t == "page") {
        pages.push_back(&node);
      } else {
        out.warnings.push_back(Sprintf("%s: skip node %s type %s", tree_path, node.ID, t));
      }
    }
    pageJob base_job;
    base_job.rootID = tree.Root;
    base_job.nav = &nav;
    base_job.chromes = &chromes;
    base_job.opts = &opts;
    base_job.nodes = &table;
    base_job.layouts = &layouts;
    base_job.layoutFiles = &layout_files;
    base_job.writer = &writer;
    for (const files::SiteTreeNode* node : collections) {
      pageJob job = base_job;
      job.node = *node;
      auto got = compileCollection(root, stage_abs, out_rel, tree_path, *cat, job);
      if (!got) return Fail(nodeError(tree_path, node->ID, got.error()));
      for (Page& p : got->pages) out.pages.push_back(std::move(p));
      out.items += got->items;
      out.facets = appendUnique(std::move(out.facets), got->facets);
      for (std::string& w : got->warnings) out.warnings.push_back(std::move(w));
    }
    for (const files::SiteTreeNode* node : pages) {
      pageJob job = base_job;
      job.node = *node;
      job.kind = "page";
      auto got = compileOnePage(root, stage_abs, out_rel, tree_path, *cat, job);
      if (!got) return Fail(nodeError(tree_path, node->ID, got.error()));
      out.pages.push_back(std::move(got->page));
      for (std::string& w : got->warnings) out.warnings.push_back(std::move(w));
    }
    ZAR_CHECK(writeSitemap(stage_abs, out_rel, out.pages));
    return out;
  };
  auto out = body();
  if (out && read) read();
  // The catalogue commits when it closes: a failed commit leaves an export without its
  // pages' rows, so it fails the tree like any other write. The writers go on meanwhile.
  Status closed = cat->Close();
  auto failed = writer.finish();
  // A queued file belongs to a page compiled before anything that failed since, so its
  // failure is the tree's first.
  if (failed) return Fail(nodeError(tree_path, failed->label, failed->error));
  if (!out) return out;
  if (!closed) return Fail(closed.error());
  for (const std::string& abs : writer.kept()) {
    out->kept.push_back(files::MustSlash(std::string(out_rel) + abs.substr(stage_abs.size())));
  }
  return out;
}

Result<CompileResult> Compile(std::string_view root, const CompileOpts& opts) {
  CompileRun run = compileTrees(root, opts);
  run.recordCurrent(root);
  if (!run.status) return Fail(run.status.error());
  return std::move(run.result);
}

CompileRun compileTrees(std::string_view root, const CompileOpts& opts) {
  CompileRun run;
  run.status = compileInto(root, opts, run.result, &run.removals, &run.kept, &run.current);
  return run;
}

void CompileRun::recordCurrent(std::string_view root) {
  removals.wait();
  // A record that cannot be written only leaves the next compile to be a full one.
  for (std::pair<currentRecord, std::string>& c : current) (void)site::recordCurrent(root, std::move(c.first), c.second);
  current.clear();
}

namespace {

int64_t unprovenCount(const CompileOpts& opts) { return opts.Unproven ? opts.Unproven->load() : 0; }

// Whether the tree's compile listed typed documents, which records the index as an input.
bool listsDocuments(const Stamp& stamp) {
  return std::any_of(stamp.Inputs.begin(), stamp.Inputs.end(), [](const Input& in) { return in.Path == kTypeStoreInput; });
}

// Whether compiling the tree lists documents first: it has a collection that no gate
// closes and no private page hides, and no node's id fails the tree before.
bool listsCollection(std::string_view root, const files::SiteTree& tree) {
  if (!tree.Nodes) return false;
  NodeTable table = nodeTable(*tree.Nodes);
  bool lists = false;
  for (const files::SiteTreeNode& node : *tree.Nodes) {
    std::string_view t = base::TrimUnicodeSpace(node.Type);
    if (t == "gate" || closedGate(root, table, node.ID) || privatePage(table, node.ID)) continue;
    if (!validNodeID(node.ID)) return false;
    lists = lists || t == "collection";
  }
  return lists;
}

}  // namespace

Status compileInto(std::string_view root, const CompileOpts& opts, CompileResult& result,
                   backupRemoval* removals, std::set<std::string>* kept,
                   std::vector<std::pair<currentRecord, std::string>>* current) {
  const base::Context& ctx = opts.Context;
  ZAR_CHECK(ctx.Err());
  if (!base::TrimSpace(opts.Out).empty() && base::TrimSpace(opts.Tree).empty()) {
    return Fail("site: out requires a tree");
  }
  // Whatever changes once the clock ticked has a later change time than anything
  // before: facts as old as the tick hold for what the compile reads after it. The wait
  // (a tick of the clock at most) is made only where an export may be kept or recorded,
  // while the trees are listed: their names are no input of any export.
  const bool may_record = current && opts.Standing;
  const int64_t tick_from = may_record ? tickFrom() : 0;
  std::vector<std::string> rels = ZAR_TRY(listTrees(root, opts.Tree));
  if (rels.empty()) return Fail("site: no .sitetree files");
  const int64_t since = may_record ? afterTick(tick_from) : 0;
  base::Time now = opts.Now.IsZero() ? base::Time::Now() : opts.Now;

  std::string named = files::MustSlash(opts.Tree);
  std::vector<job> jobs;
  for (const std::string& rel : rels) {
    files::SiteTree tree = ZAR_TRY(files::ReadSiteTree(root, rel));
    std::string out = ZAR_TRY(ResolveOut(root, rel, rel == named ? std::string_view(opts.Out) : "", tree));
    for (const job& earlier : jobs) {
      if (earlier.out == out) return Fail(Errorf("site: %s and %s both write %s", earlier.rel, rel, out));
    }
    jobs.push_back({rel, std::move(tree), std::move(out)});
  }

  result.WrittenAt = now;
  const int total = static_cast<int>(jobs.size());
  auto report = [&](std::string_view phase, int done, int pages) {
    if (opts.OnProgress) opts.OnProgress(Progress{std::string(phase), done, total, pages});
  };
  // A published tree joins the result.
  auto merge = [&](const job& j, std::vector<Page> pages, int64_t items, const std::vector<std::string>& facets,
                   std::vector<std::string> warnings) {
    result.Trees.push_back(j.rel);
    for (Page& p : pages) result.Pages.push_back(std::move(p));
    result.Items += items;
    result.Facets = appendUnique(std::move(result.Facets), facets);
    result.Bundle = true;
    for (std::string& w : warnings) result.Warnings.push_back(std::move(w));
    if (total == 1) result.Out = j.out;
  };
  for (int i = 0; i < total; ++i) {
    const job& j = jobs[static_cast<size_t>(i)];
    ZAR_CHECK(ctx.Err());
    const int before = static_cast<int>(result.Pages.size());
    report("preparing", i, before);
    inputSet inputs(std::string(root), opts.ResolvePath);
    ZAR_CHECK(inputs.addTree(j.rel, j.tree));
    CompileOpts topts = treeOptions(opts, inputs, i, total, before);
    const std::string standing = current && opts.Standing ? opts.Standing() : std::string();
    const int64_t unproven = unprovenCount(opts);

    // An export that is already what this tree compiles to gets only the new stamp.
    std::optional<currentExport> same;
    if (!standing.empty() && settleOutSwap(root, j.out)) {
      same = findCurrent(root, j.rel, j.out, standing, opts.ResolvePath, since);
    }
    if (same && opts.MayKeep && listsDocuments(same->stamp) && !opts.MayKeep()) same.reset();
    if (same) {
      report("compiling", i, before);
      const Stamp& kept_stamp = same->stamp;
      const int n = static_cast<int>(kept_stamp.Pages.size());
      if (topts.OnProgress) {
        for (int k = 1; k <= n; ++k) topts.OnProgress(Progress{"compiling", 0, 0, k});
      }
      ZAR_CHECK(ctx.Err());
      report("publishing", i, before + n);
      ZAR_CHECK(keepCurrent(root, *same, now));
      if (kept) {
        for (const Page& p : kept_stamp.Pages) kept->insert(p.Path);
      }
      merge(j, kept_stamp.Pages, kept_stamp.Items, kept_stamp.Facets, kept_stamp.Warnings);
      report("compiling", i + 1, static_cast<int>(result.Pages.size()));
      continue;
    }

    if (opts.WillListDocs && listsCollection(root, j.tree)) opts.WillListDocs();
    outStage stage = ZAR_TRY(prepareOutStage(root, j.out));
    stageGuard guard{stage.cleanup};
    std::string stage_abs = files::AbsFromRel(root, stage.rel);

    report("compiling", i, before);
    // Once the pages are compiled, the facts are taken and the inputs checked again on a
    // thread of their own, while the stage's last files and catalogue are written:
    // neither reads the stage. The facts come first: an input removed or changed after
    // they were taken changes them, and one removed before fails the check.
    std::vector<Input> read;
    std::optional<currentRecord> facts;
    Result<bool> unchanged = false;
    std::jthread checking;  // last: joined before what it fills goes
    auto after_reads = [&] {
      read = inputs.list();
      const bool take = !standing.empty() && unprovenCount(opts) == unproven;
      checking = std::jthread([&, take] {
        if (take) facts = compileFacts(root, j.rel, j.out, standing, opts.StandingFiles, read, since);
        unchanged = inputs.unchanged();
      });
    };
    treePages tp = ZAR_TRY(compileTree(root, stage_abs, j.rel, j.out, j.tree, topts, after_reads));
    if (checking.joinable()) checking.join();
    ZAR_CHECK(ctx.Err());
    if (!ZAR_TRY(std::move(unchanged))) return Fail(std::string(kInputChanged));
    Stamp stamp;
    stamp.WrittenAt = now;
    stamp.Trees = {j.rel};
    stamp.Out = j.out;
    stamp.Pages = tp.pages;
    stamp.Items = tp.items;
    stamp.Facets = tp.facets;
    stamp.Bundle = true;
    stamp.Warnings = tp.warnings;
    stamp.Inputs = std::move(read);
    std::string stamp_text = ZAR_TRY(writeStamp(stage_abs, stamp));
    ZAR_CHECK(ctx.Err());
    report("publishing", i, before + static_cast<int>(tp.pages.size()));
    // The record of the export being replaced must never describe the new one.
    forgetCurrent(root, j.out);
    ZAR_CHECK(publishOut(root, j.out, stage.rel, removals));
    if (facts && unprovenCount(opts) == unproven && opts.Standing() == standing) {
      current->emplace_back(std::move(*facts), std::move(stamp_text));
    }
    if (kept) kept->insert(tp.kept.begin(), tp.kept.end());
    merge(j, std::move(tp.pages), tp.items, tp.facets, std::move(tp.warnings));
    report("compiling", i + 1, static_cast<int>(result.Pages.size()));
  }
  return {};
}

bool StaleWithResolve(std::string_view root, std::string_view tree_path, const PathResolver& resolve) {
  std::string rel = files::MustSlash(tree_path);
  if (rel.empty()) return true;
  auto tree = files::ReadSiteTree(root, rel);
  if (!tree) return true;
  auto out = ResolveOut(root, rel, "", *tree);
  if (!out) return true;
  auto stamp = ReadStamp(root, *out);
  if (!stamp) return true;
  if (std::find(stamp->Trees.begin(), stamp->Trees.end(), rel) == stamp->Trees.end()) return true;
  return inputsStale(root, stamp->Inputs, resolve);
}

}  // namespace zar::site
