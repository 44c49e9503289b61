#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "app/core/core.h"
#include "app/core/side_store.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/links/project_links.h"
#include "app/reads/project_reads.h"
#include "app/site/project_site.h"
#include "app/sync/project_sync.h"
#include "app/types/project_types.h"
#include "app/types/typed_index.h"
#include "base/filelock.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/unicode.h"
#include "files/docs/sitetree.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "files/index/store.h"
#include "files/query/listing.h"
#include "files/scan/scanner.h"
#include "net/url.h"
#include "remotes/store/store.h"
#include "site/player.h"

namespace zar::app {
namespace {

// Held by every compile of the project, from the command line or a running server, so
// two processes never stage and swap the same exports at once.
constexpr std::string_view kCompileLock = "site-compile.lock";
// Threads that render the documents of a compile's collection, at most (fewer on a
// smaller machine): rendering is mostly reading and resolving paths, which spreads well.
constexpr size_t kRenderThreads = 8;
// Index rows of an export read at a time while its previous pages are forgotten.
constexpr size_t kForgetRowsPerRead = 4096;

// The lower-cased extension after the last "." of the last path element, without the
// dot; empty when there is none.
std::string docTypeOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ToLowerString(name.substr(dot + 1));
}

// A folder that is not reachable right now, as opposed to a fault.
bool folderUnavailable(const Error& err) {
  return err.Is(files::ErrUnknownVolume) || err.Is(ErrVolumeOffline) || err.Is(files::ErrNotFound) ||
         err.Is(base::ErrNotExist);
}

// The volume a project path names before it is resolved; a bare path is the home volume's.
std::string pathVolume(std::string_view path) {
  auto parsed = files::ParseZarPath(path);
  if (!parsed || parsed->Volume.empty()) return "home";
  return parsed->Volume;
}

// Hands fn each row below the home volume's folder (a stored path), a bounded read at a
// time in path order; false when a read failed.
bool rowsBelow(const files::Store& st, const std::string& folder, const std::function<void(files::ScanPathRow&&)>& fn) {
  const std::string end = folder + "0";  // the first path after every one below the folder
  for (std::string after = folder + "/";;) {
    auto rows = st.ScanRowsBetween("home", after, end, kForgetRowsPerRead);
    if (!rows) return false;
    const size_t n = rows->size();
    if (n > 0) after = rows->back().Path;
    for (files::ScanPathRow& r : *rows) fn(std::move(r));
    if (n < kForgetRowsPerRead) return true;
  }
}

// The pages whose rows an Apply could change. A kept page (not in written) whose row,
// read with the other rows of the output folders outs, has the size and modification
// time its file has now is left out: Apply would read that row for it and change
// nothing. Its folders are known again as Apply would make them.
std::vector<std::string> pagesNotCurrent(Core& core, std::vector<std::string> pages,
                                         const std::set<std::string>& written, const std::vector<std::string>& outs) {
  auto lk = core.lock();
  auto st = core.ensureStore(false);
  if (!st || !*st) return pages;
  std::map<std::string, files::ScanRow> rows;
  for (const std::string& folder : outs) {
    const std::string canonical = files::FormatZarPath("home", files::MustSlash(folder));
    if (!rowsBelow(**st, canonical, [&](files::ScanPathRow&& r) { rows.insert_or_assign(std::move(r.Path), r.Row); })) {
      return pages;
    }
  }
  std::vector<std::string> left;
  for (std::string& path : pages) {
    if (!written.contains(path)) {
      auto rp = core.resolveNameLocked(path);
      auto row = rp && !rp->isVirtual && !rp->rel.empty() && rp->volume == "home" ? rows.find(rp->canonical) : rows.end();
      if (row != rows.end() && !files::SkipWatch(rp->rel, core.cfgLocked().Scan)) {
        auto info = base::Lstat(rp->abs);
        if (info && info->IsRegular() && row->second.Size == info->size &&
            row->second.Modified == base::Time::FromUnixNano(info->mtime_ns)) {
          core.addParentDirs(rp->volume, rp->rel);
          continue;
        }
      }
    }
    left.push_back(std::move(path));
  }
  return left;
}

std::map<std::string, json::Value> valuesOf(const json::Value& v) {
  std::map<std::string, json::Value> out;
  for (const auto& [name, value] : v.Members()) out.emplace(name, value);
  return out;
}

}  // namespace

// The first home scan of a compile that lists documents in a project never scanned.
// The list needs only the typed documents: once they are indexed the compile goes on,
// while the scan inspects the files on its thread, beside the compile's own work. What
// reads the file index, and whatever must know that the scan succeeded, waits for its
// end first (settle), so every answer is the one of a scan that was over before.
struct ProjectSite::homeScan {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // set by the compile's thread only
  bool asked = false;    // the compile's thread only: a list of documents came
  bool docs = false;     // the typed documents are indexed
  bool listed = false;   // the rows the scan removes are known
  bool done = false;
  Status result;
  std::jthread opening;  // opens the store a list of documents reads (WillListDocs)
  std::jthread thread;   // last: joined before the state goes

  // Starts the scan and returns once the typed documents are indexed (early: for a
  // caller that settles), else once it is over, with the scan's error when it ended
  // first. The scan's walks pass over the stage the compile fills meanwhile, as over
  // every writer's temporary folder.
  Status start(FileIndex& index, const base::Context& ctx, bool early) {
    launch(index, ctx, early);
    return early ? docsOrDone() : settle();
  }

  // start without the wait, for a list that comes later.
  void launch(FileIndex& index, const base::Context& ctx, bool early) {
    {
      std::lock_guard lk(mu);
      started = true;
    }
    // The compile's cancellation reaches the scan only until the documents are
    // indexed: the rest ends as it would have when the scan was over before the
    // compile went on.
    base::CancelableContext own = base::WithCancel(base::WithoutCancel(ctx));
    auto held = std::make_shared<base::DoneRegistration>(ctx.OnDone(own.cancel));
    TypedDocsIndexed told = [this, held] {
      held->Reset();
      {
        std::lock_guard lk(mu);
        docs = true;
      }
      cv.notify_all();
    };
    RowsListed rows_listed = [this] {
      {
        std::lock_guard lk(mu);
        listed = true;
      }
      cv.notify_all();
    };
    base::Context scan_ctx = base::WithValue(own.ctx, kRowsListed, std::move(rows_listed));
    if (early) scan_ctx = base::WithValue(scan_ctx, kTypedDocsIndexed, std::move(told));
    thread = std::jthread([this, &index, scan_ctx, held] {
      auto loaded = index.loadOrScan(scan_ctx);
      held->Reset();
      {
        std::lock_guard lk(mu);
        done = true;
        if (!loaded) result = Fail(loaded.error());
      }
      cv.notify_all();
      // The scan's frames go back into the index file while the pages compile: the
      // close then copies only what came after.
      if (loaded) (void)index.checkpointLog();
    });
  }

  // Waits until the typed documents are indexed (a scan launched early) or the scan is
  // over; the scan's error when it ended first.
  Status docsOrDone() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return docs || done; });
    return done ? result : Status{};
  }

  // Waits for the scan's end; its error. Nothing to wait for when none was started.
  Status settle() {
    std::unique_lock lk(mu);
    if (!started) return {};
    cv.wait(lk, [&] { return done; });
    return result;
  }

  // Waits until rows the scan did not walk past can be written without the scan taking
  // them for gone: once it knows what it removes, or is over (its error then).
  Status listedOrSettled() {
    std::unique_lock lk(mu);
    if (!started) return {};
    cv.wait(lk, [&] { return listed || done; });
    return done ? result : Status{};
  }
};

CompileOutcome ProjectSite::Compile(std::string_view tree, std::string_view out) {
  return compileContext(base::Context::Background(), tree, out, nullptr);
}

CompileOutcome ProjectSite::compileContext(const base::Context& ctx, std::string_view tree, std::string_view out,
                                           std::function<void(const site::Progress&)> progress) {
  CompileOutcome res;
  if (Status st = ctx.Err(); !st) {
    res.status = st;
    return res;
  }
  base::CancelableContext child = base::WithCancel(ctx);
  {
    std::lock_guard lk(compile_mu_);
    if (compile_op_) {
      child.cancel();
      res.status = Fail(ErrCompileRunning);
      return res;
    }
    CompileOperation op;
    op.Tree = std::string(tree);
    op.Out = std::string(out);
    op.Phase = "preparing";
    op.StartedAt = base::Time::Now();
    compile_op_ = std::move(op);
  }
  struct endCompile {
    ProjectSite& site;
    base::CancelFunc& cancel;
    ~endCompile() {
      {
        std::lock_guard lk(site.compile_mu_);
        site.compile_op_.reset();
      }
      cancel();
    }
  } end{*this, child.cancel};

  const std::string zar_dir = base::Join(core_.Root, ".zevarizov");
  if (Status st = base::MkdirAll(zar_dir, 0755); !st) {
    res.status = st;
    return res;
  }
  auto held = base::FileLock::TryAcquire(base::Join(zar_dir, kCompileLock));
  if (!held) {
    res.status = Fail(held.error());
    return res;
  }
  if (!*held) {
    res.status = Fail(ErrCompileRunning);
    return res;
  }

  // The run lives until the index follows the new exports: the previous ones are
  // removed meanwhile, and are gone before the compile lock is released. The exports
  // are recorded as current meanwhile too: indexing only reads them.
  auto scan = std::make_shared<homeScan>();
  // The pages' rows go in while the compile writes the pages after them, once the
  // compile's own scan of the project knows which rows it removes.
  stagedPages staged(index_, [scan] { return scan->listedOrSettled(); });
  site::CompileOpts opts = compileOptions(child.ctx, tree, out, std::move(progress), scan);
  opts.OnPageStaged = [&staged](const std::string& path, const std::string& at) { staged.add(path, at); };
  site::CompileRun run = site::compileTrees(core_.Root, opts);
  // A compile that failed meanwhile still leaves the scan it started whole.
  (void)scan->settle();
  std::jthread recording([&run, this] { run.recordCurrent(core_.Root); });
  res.result = std::move(run.result);
  if (!run.status) {
    res.status = std::move(run.status);
    // The trees published before the failure are exports now: the index follows them,
    // and the compile's own error is the one reported.
    (void)indexExports(tree, out, res.result, run.kept, staged);
    if (res.result.Trees.empty()) res.result = {};
    return res;
  }
  res.status = indexExports(tree, out, res.result, run.kept, staged);
  return res;
}

site::CompileOpts ProjectSite::compileOptions(const base::Context& ctx, std::string_view tree, std::string_view out,
                                              std::function<void(const site::Progress&)> progress,
                                              const std::shared_ptr<homeScan>& scan) {
  site::CompileOpts opts;
  opts.Tree = std::string(tree);
  opts.Out = std::string(out);
  opts.Context = ctx;
  opts.OnProgress = [this, progress = std::move(progress)](const site::Progress& p) {
    {
      std::lock_guard lk(compile_mu_);
      if (compile_op_) {
        compile_op_->Phase = p.Phase;
        compile_op_->Completed = p.Completed;
        compile_op_->Total = p.Total;
        compile_op_->Pages = p.Pages;
      }
    }
    if (progress) progress(p);
  };
  // Every answer below that comes from more than the project's files and the standing
  // (the file index, sync state, another volume) is counted: an export compiled from
  // such answers is never kept as current.
  auto unproven = std::make_shared<std::atomic<int64_t>>(0);
  opts.Unproven = unproven;
  // A collection renders every document it lists, and each item page then renders its
  // document again: the compile keeps each (type, path) render it made and answers the
  // second ask from it, counted again when it came from elsewhere. An input that
  // changes meanwhile fails the compile's input check.
  using renderKey = std::pair<std::string, std::string>;
  struct render {
    Result<std::string> html;
    bool outside = false;
  };
  // Pages the compile works out ahead render from several threads at once.
  struct renderMemo {
    std::mutex mu;
    std::map<renderKey, render> done;
  };
  auto renders = std::make_shared<renderMemo>();
  auto answer = [unproven](const render& r) {
    if (r.outside) ++*unproven;
    return r.html;
  };
  // A document that names files renders them from the file index: one rendered while
  // the compile's scan still inspects files renders again once the scan is over.
  std::weak_ptr<homeScan> scanning = scan;
  auto settled = [scanning] {
    if (auto sc = scanning.lock()) (void)sc->settle();
  };
  opts.RenderDoc = [this, ctx, renders, answer, settled](std::string_view path) -> Result<std::string> {
    renderKey key{docTypeOf(path), std::string(path)};
    {
      std::lock_guard lk(renders->mu);
      if (auto it = renders->done.find(key); it != renders->done.end()) return answer(it->second);
    }
    ProjectTypes::RenderReach reach;
    auto html = types_.TypeRender(ctx, key.first, path, "", &reach);
    if (reach.outside) {
      settled();
      reach = {};
      html = types_.TypeRender(ctx, key.first, path, "", &reach);
    }
    std::lock_guard lk(renders->mu);
    return answer(renders->done.emplace(std::move(key), render{std::move(html), reach.outside}).first->second);
  };
  // A listing's documents render on a few threads (the type room is thread-safe).
  auto render_many = [this, ctx, renders, answer, settled](std::string_view type,
                                                          const std::vector<std::string>& paths) {
    std::vector<Result<std::string>> out(paths.size(), Fail(Error("not rendered")));
    std::vector<size_t> unrendered;
    {
      std::lock_guard lk(renders->mu);
      for (size_t i = 0; i < paths.size(); ++i) {
        if (auto it = renders->done.find(renderKey{std::string(type), paths[i]}); it != renders->done.end()) {
          out[i] = answer(it->second);
        } else {
          unrendered.push_back(i);
        }
      }
    }
    std::vector<ProjectTypes::RenderReach> reach(unrendered.size());
    // The documents' volumes are looked at once for the batch.
    VolumeLooks looks;
    base::ForEachOnThreads(unrendered.size(), kRenderThreads, [&](size_t k) {
      out[unrendered[k]] = types_.TypeRender(ctx, type, paths[unrendered[k]], "", &reach[k], &looks);
    });
    const bool again = std::any_of(reach.begin(), reach.end(), [](const auto& r) { return r.outside; });
    if (again) settled();
    for (size_t k = 0; again && k < unrendered.size(); ++k) {
      if (!reach[k].outside) continue;
      reach[k] = {};
      out[unrendered[k]] = types_.TypeRender(ctx, type, paths[unrendered[k]], "", &reach[k], &looks);
    }
    std::lock_guard lk(renders->mu);
    for (size_t k = 0; k < unrendered.size(); ++k) {
      const size_t i = unrendered[k];
      (void)answer(renders->done.emplace(renderKey{std::string(type), paths[i]}, render{out[i], reach[k].outside})
                       .first->second);
    }
    return out;
  };
  opts.ListDocs = [this, ctx, render_many, unproven, scanning](const site::CollectQuery& q)
      -> Result<std::vector<site::CollectDoc>> {
    auto sc = scanning.lock();
    if (!sc) return Fail(Error("compile ended"));
    // The documents come from the home volume's scan: a project never scanned is scanned
    // first. Once it was, loading every record of the index would only be thrown away.
    // The first list may find the scan launched for it; a later one finds the scan the
    // first one started.
    bool started = false;
    bool first = !sc->asked;
    sc->asked = true;
    {
      std::lock_guard lk(sc->mu);
      started = sc->started;
    }
    if (started && first && q.Settles) {
      ZAR_CHECK(sc->docsOrDone());
    } else if (started) {
      ZAR_CHECK(sc->settle());
    } else if (!homeScanned()) {
      ZAR_CHECK(sc->start(index_, ctx, q.Settles));
    }
    // Link files are listed from the index and resolved through it.
    if (q.Source == "links") {
      ++*unproven;
      ZAR_CHECK(sc->settle());
    }
    auto docs = collectRendered(ctx, q.Type, q.Status, q.Folder, q.Source, q.ReportWarning, render_many, q.OnListed);
    // The scan's failure comes first, as it did when the scan was over before the list.
    if (!docs) ZAR_CHECK(sc->settle());
    return docs;
  };
  // A tree about to list documents in a project never scanned starts the scan at once,
  // beside the tree's preparations; its first list then waits as if it had started it.
  // The list reads the typed-document store: it opens on a thread of its own meanwhile
  // (a project's first compile makes it), while the scan opens the file index and walks
  // the files.
  opts.WillListDocs = [this, ctx, scanning] {
    auto sc = scanning.lock();
    if (!sc || sc->asked) return;
    {
      std::lock_guard lk(sc->mu);
      if (sc->started) return;
    }
    if (!sc->opening.joinable()) sc->opening = std::jthread([this] { core_.openTypeStoreAhead(); });
    if (!homeScanned()) sc->launch(index_, ctx, true);
  };
  // The scan's failure is the list's: the collection that listed fails with it.
  opts.SettleDocs = [scanning]() -> Status {
    auto sc = scanning.lock();
    return sc ? sc->settle() : Status{};
  };
  // Pushed-file URLs come from the sync store, whose state a kept export's record holds.
  opts.ContentURL = [this](std::string_view path) { return publicObjectURL(path); };
  auto sync_store = files::RelSlash(core_.Root, remotes::StorePath(core_.Root));
  opts.ResolvePath = [this, unproven](std::string_view path) -> Result<std::string> {
    auto rp = core_.resolveIO(path);
    // The home volume's paths resolve by the configuration and the project's folder
    // alone; another volume may go offline or be another folder tomorrow.
    if (rp ? rp->volume != "home" || rp->isVirtual : pathVolume(path) != "home") ++*unproven;
    if (!rp) return Fail(rp.error());
    return std::move(rp->abs);
  };
  if (!sync_store) return opts;
  opts.StandingFiles = {*sync_store};
  opts.Standing = [this]() -> std::string {
    std::string types = core_.typeDigest();
    if (types.empty()) return {};
    auto cfg = json::Encode(*core_.configView());
    if (!cfg) return {};
    return base::Sha256Hex(types + "\n" + *cfg);
  };
  // A compile of a project never scanned scans it first.
  opts.MayKeep = [this] { return homeScanned(); };
  return opts;
}

bool ProjectSite::homeScanned() {
  std::shared_ptr<files::Store> st;
  {
    auto lk = core_.lock();
    auto opened = core_.ensureStore(false);
    if (!opened || !*opened) return false;
    st = std::move(*opened);
  }
  auto meta = st->MetaVolume("home");
  return meta && meta->has_value();
}

Status ProjectSite::indexExports(std::string_view tree, std::string_view out, const site::CompileResult& result,
                                 const std::set<std::string>& kept, stagedPages& pending) {
  {
    std::lock_guard lk(compile_mu_);
    if (compile_op_) {
      compile_op_->Phase = "indexing";
      compile_op_->Completed = compile_op_->Total;
      compile_op_->Pages = static_cast<int64_t>(result.Pages.size());
    }
  }
  // Only pages are indexed, so only the rows of the new export's pages may stay: a kept
  // page's, one written while its page was staged, and the previous one at the path of a
  // page written since, which its new row replaces. The rows still being written are
  // meanwhile left to finish.
  std::set<std::string> keep;
  for (const site::Page& p : result.Pages) keep.insert(files::FormatZarPath("home", p.Path));
  std::vector<std::string> outs;
  if (!result.Trees.empty()) {
    outs = compileOuts(core_.Root, tree, out, result);
    for (const std::string& folder : outs) forgetExport(folder, keep);
  }
  std::set<std::string> staged = pending.finish();
  std::set<std::string> written;
  std::vector<std::string> pages;     // the pages left to index
  std::vector<std::string> in_place;  // the published pages whose rows were written staged
  std::vector<std::string> in_place_rows;  // their canonical paths
  pages.reserve(result.Pages.size());
  for (const site::Page& p : result.Pages) {
    std::string canonical = files::FormatZarPath("home", p.Path);
    if (staged.erase(canonical) > 0) {
      in_place.push_back(p.Path);
      in_place_rows.push_back(std::move(canonical));
      continue;
    }
    pages.push_back(p.Path);
    if (!kept.contains(p.Path)) written.insert(p.Path);
  }
  // A request that went away does not stop the indexing of what is already published.
  // Rows written for staged pages whose tree was never published follow what lies at
  // those paths instead.
  if (!staged.empty()) {
    std::vector<std::string> unplaced(staged.begin(), staged.end());
    {
      // Their folders were taken as known with their rows; those that never came go.
      auto lk = core_.lock();
      for (const std::string& path : unplaced) {
        auto parsed = files::ParseZarPath(path);
        if (!parsed) continue;
        for (std::string dir = files::ParentDir(parsed->Rel); !dir.empty() && dir != "." && dir != "/";
             dir = files::ParentDir(dir)) {
          if (base::Lstat(files::AbsFromRel(core_.Root, dir))) break;
          core_.dropDirPrefixVol(parsed->Volume, dir);
        }
      }
    }
    auto applied = index_.Apply(base::Context::Background(), unplaced);
    if (!applied) return Fail(applied.error());
  }
  if (!kept.empty()) pages = pagesNotCurrent(core_, std::move(pages), written, outs);
  if (!pages.empty()) {
    auto applied = index_.Apply(base::Context::Background(), pages, written);
    if (!applied) return Fail(applied.error());
  }
  if (in_place.empty()) return {};
  // Forgetting an export forgets its folders, those of the pages whose rows went in
  // while they were staged among them. Those rows are told of last, with the index's
  // summary of what follows the whole export.
  Result<IndexEvent> told = [&]() -> Result<IndexEvent> {
    auto lk = core_.lock();
    ZAR_CHECK(core_.ensureDirs());
    for (const std::string& p : in_place) core_.addParentDirs("home", p);
    auto st = ZAR_TRY(core_.ensureStore(true));
    if (!st) return IndexEvent{};
    return core_.commitIndex(*st, in_place_rows, "watch");
  }();
  if (!told) return Fail(told.error());
  if (!told->Reason.empty()) core_.events().publish(*told);
  return {};
}

std::vector<std::string> ProjectSite::compileOuts(std::string_view root, std::string_view tree, std::string_view out,
                                                  const site::CompileResult& result) {
  std::vector<std::string> outs;
  auto add = [&](std::string folder) {
    if (folder.empty()) return;
    if (std::find(outs.begin(), outs.end(), folder) == outs.end()) outs.push_back(std::move(folder));
  };
  add(files::MustSlash(result.Out));
  const std::string named = files::MustSlash(tree);
  const bool overridden = !base::TrimSpace(out).empty();
  for (const std::string& rel : result.Trees) {
    if (overridden && rel == named) continue;
    auto t = files::ReadSiteTree(root, rel);
    if (!t) continue;
    auto own = site::ResolveOut(root, rel, "", *t);
    if (!own) continue;
    add(files::MustSlash(*own));
  }
  return outs;
}

void ProjectSite::forgetExport(std::string_view out, const std::set<std::string>& keep) {
  const std::string folder = files::MustSlash(out);
  if (folder.empty()) return;
  auto lk = core_.lock();
  auto st = core_.ensureStore(true);
  if (!st || !*st) return;
  // The folder set is not collected for this: a set collected later is read from the
  // disk, where the replaced export's folders are gone, and a set already collected
  // loses them below.
  const std::string canonical = files::FormatZarPath("home", folder);
  std::vector<std::string> gone;
  bool listed = !keep.empty();
  if (listed) {
    gone.push_back(canonical);
    listed = rowsBelow(**st, canonical, [&](files::ScanPathRow&& r) {
      if (!keep.contains(r.Path)) gone.push_back(std::move(r.Path));
    });
  }
  if (listed) {
    // The folder itself has a row only when it was a file once: a write the compile
    // would wait for is spared when nothing else goes.
    if (gone.size() == 1) {
      auto row = (*st)->GetVolume("home", canonical);
      if (row && !*row) gone.clear();
    }
    if (!gone.empty()) (void)(*st)->DeletePathsVolume("home", gone);
  } else {
    (void)(*st)->DeletePrefixVolume("home", canonical);
  }
  core_.dropDirPrefix(folder);
  core_.sideStores().dropPathLocked(canonical, true);
  dropDoc(core_, folder, true);
  core_.dropRecordCacheLocked();
}


std::string ProjectSite::publicObjectURL(std::string_view path) { return sync_.publicObjectURL(path); }

Result<std::string> ProjectSite::resolveAbs(std::string_view path) {
  auto rp = core_.resolveIO(path);
  if (!rp) return Fail(rp.error());
  return std::move(rp->abs);
}

app::CompileStatus ProjectSite::CompileStatus(std::string_view tree) {
  app::CompileStatus out;
  {
    std::lock_guard lk(compile_mu_);
    out.Operation = compile_op_;
  }
  out.Stale = true;
  const std::string rel = files::MustSlash(tree);
  if (rel.empty()) return out;
  auto t = files::ReadSiteTree(core_.Root, rel);
  if (!t) return out;
  auto folder = site::ResolveOut(core_.Root, rel, "", *t);
  if (!folder) return out;
  out.Out = *folder;
  auto stamp = site::ReadStamp(core_.Root, *folder);
  if (!stamp) return out;
  out.Present = true;
  out.Stamp = std::move(*stamp);
  out.Stale = site::StaleWithResolve(core_.Root, rel, [this](std::string_view p) { return resolveAbs(p); });
  return out;
}

Result<std::string> ProjectSite::SiteFile(std::string_view path) {
  std::string rel = files::MustSlash(path);
  if (rel.empty()) rel = "index.html";
  // Resolved like any read, so a link inside an export leads neither out of the project
  // nor into .zevarizov; only what lies in an export of the project folder is served.
  resolvedPath rp = ZAR_TRY(core_.resolveIO(rel));
  if (rp.isVirtual || rp.volume != "home" || !site::UnderExport(rp.root, rp.abs)) return Fail(files::ErrNotFound);
  return std::move(rp.abs);
}

Result<site::AssembleResult> ProjectSite::Assemble(std::string_view target) {
  std::string out = ZAR_TRY(site::ResolvePlayOut(core_.Root, target));
  // A compile swaps whole exports: pages composed from the old bundle must never be
  // moved into the new export.
  auto held = ZAR_TRY(base::FileLock::TryAcquire(base::Join(core_.Root, ".zevarizov", kCompileLock)));
  if (!held) return Fail(ErrCompileRunning);
  return site::Assemble(core_.Root, out);
}

Result<site::LiveResult> ProjectSite::Play(std::string_view target, std::string_view page, std::string_view query) {
  if (base::HasPrefix(query, "?")) query.remove_prefix(1);
  auto params = [query] {
    site::QueryParams params;
    net::QueryValues values = net::ParseQuery(query);
    for (const auto& [key, value] : values.Items()) params[key].push_back(value);
    return params;
  };
  const bool tree = files::IsSiteTree(files::MustSlash(base::TrimSpace(target)));
  if (!tree) {
    if (auto kept = kept_plays_.Play(target, page, query, params)) return std::move(*kept);
  }
  // The player server names the export it resolved at start on every request: the
  // open checks that it is still one, and only a failed open asks the resolver.
  std::unique_ptr<site::Player> player;
  if (!tree) {
    if (auto opened = site::OpenPlayer(core_.Root, target)) player = std::move(*opened);
  }
  if (!player) {
    std::string out = ZAR_TRY(site::ResolvePlayOut(core_.Root, target));
    player = ZAR_TRY(site::OpenPlayer(core_.Root, out));
  }
  auto answer = player->Play(page, params());
  Status closed = player->Close();
  if (!answer) return answer;
  if (!closed) return Fail(closed.error());
  return answer;
}

Result<std::vector<site::CollectDoc>> ProjectSite::collectDocs(const base::Context& ctx, std::string_view type,
                                                               std::string_view status, std::string_view folder,
                                                               std::string_view source,
                                                               const std::function<void(std::string_view)>& warn) {
  return collectRendered(ctx, type, status, folder, source, warn,
                         [&](std::string_view t, const std::vector<std::string>& paths) {
                           std::vector<Result<std::string>> out;
                           out.reserve(paths.size());
                           for (const std::string& p : paths) out.push_back(types_.TypeRender(ctx, t, p, ""));
                           return out;
                         });
}

Result<std::vector<site::CollectDoc>> ProjectSite::collectRendered(
    const base::Context& ctx, std::string_view type, std::string_view status, std::string_view folder,
    std::string_view source, const std::function<void(std::string_view)>& warn, const RenderMany& render,
    const std::function<void(const std::vector<site::CollectDoc>&)>& on_listed) {
  if (!source.empty() && source != "links") return Fail(Errorf("unknown collection source %q", source));
  std::map<std::string, std::string> filters;
  if (!status.empty()) filters["status"] = std::string(status);
  ProjectTypes::ListDocsResult listed = types_.ListDocs(ctx, type, "", "", "", 0, 0, filters, {});
  if (!listed.status) return Fail(listed.status.error());
  std::vector<DocSummary>& docs = listed.listing.Docs;
  std::string dir = files::MustSlash(folder);
  if (base::HasSuffix(dir, "/")) dir.pop_back();

  std::vector<const DocSummary*> kept;
  if (source == "links") {
    if (dir.empty()) return Fail("link collection requires a folder");
    auto unavailable = [&](const Error& err) {
      if (warn) warn(Sprintf("collection %s: folder unavailable (%v)", dir, err));
    };
    auto abs = resolveAbs(dir);
    if (!abs) {
      if (!folderUnavailable(abs.error())) return Fail(abs.error());
      unavailable(abs.error());
      return std::vector<site::CollectDoc>{};
    }
    auto info = base::Stat(*abs);
    if (!info) {
      if (!folderUnavailable(info.error())) return Fail(info.error());
      unavailable(info.error());
      return std::vector<site::CollectDoc>{};
    }
    if (!info->IsDir()) return Fail(files::ErrNotDirectory);
    // Every link file counts, so the folder is read page by page.
    std::set<std::string> targets;
    files::BrowseOpts opts;
    for (;;) {
      auto page = reads_.Listing(ctx, dir, &opts);
      if (!page) return Fail(page.error());
      for (const files::Record& rec : page->Files) {
        if (!rec.LinkOK) continue;
        auto link = links_.ResolveLink(ctx, rec.Path);
        if (!link) return Fail(link.error());
        if (link->State == "ok") {
          if (link->TargetKind == "file") targets.insert(link->Resolved);
        } else if (warn) {
          warn(Sprintf("collection %s: %s (%s)", dir, rec.Path, link->State));
        }
      }
      opts.Offset += static_cast<int>(page->Files.size());
      if (page->Files.empty() || opts.Offset >= page->TotalFiles) break;
    }
    for (const DocSummary& d : docs) {
      if (targets.contains(d.Path)) kept.push_back(&d);
    }
  } else if (!dir.empty()) {
    std::string stored = ZAR_TRY(files::PersistZarPath(dir));
    for (const DocSummary& d : docs) {
      if (d.Path == stored || base::HasPrefix(d.Path, stored + "/")) kept.push_back(&d);
    }
  } else {
    for (const DocSummary& d : docs) kept.push_back(&d);
  }

  std::vector<std::string> paths;
  paths.reserve(kept.size());
  std::vector<site::CollectDoc> out;
  out.reserve(kept.size());
  for (const DocSummary* d : kept) {
    paths.push_back(d->Path);
    site::CollectDoc c;
    c.Path = d->Path;
    c.Title = d->Title;
    c.Excerpt = d->Excerpt;
    c.Values = valuesOf(d->Values);
    out.push_back(std::move(c));
  }
  if (on_listed) on_listed(out);
  std::vector<Result<std::string>> rendered = render(type, paths);
  for (size_t i = 0; i < kept.size(); ++i) out[i].Text = rendered[i] ? std::move(*rendered[i]) : kept[i]->Excerpt;
  return out;
}

}  // namespace zar::app
