#include "app/types/typed_index.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/resolved.h"
#include "base/fsutil.h"
#include "base/pathutil.h"
#include "base/sync.h"
#include "doctypes/doc.h"
#include "doctypes/meta.h"
#include "doctypes/registry.h"
#include "doctypes/store.h"
#include "doctypes/view.h"
#include "files/index/paths.h"
#include "files/scan/scanner.h"

namespace zar::app {

namespace {

// The modification time of a project file, or fallback when it cannot be looked at.
base::Time fileModified(const Core& core, std::string_view rel, base::Time fallback) {
  auto info = base::Lstat(base::Join(core.Root, rel));
  if (!info) return fallback;
  return base::Time::FromUnixNano(info->mtime_ns);
}

// The row of a document read with its type: crunched, the cover checked on disk.
doctypes::Row crunchRow(const Core& core, const doctypes::Type* t, const std::string& rel, base::Time modified,
                        const doctypes::Doc& doc) {
  doctypes::Row row = doctypes::Crunch(t, rel, modified, doc);
  if (std::string cover = doctypes::Cover(core.Root, rel, doc); !cover.empty()) row.Cover = std::move(cover);
  return row;
}

}  // namespace

doctypes::Row nameOnlyRow(std::string_view type_id, std::string_view path, base::Time modified) {
  doctypes::Row row;
  row.TypeID = std::string(type_id);
  row.Path = std::string(path);
  row.Name = base::Base(path);
  row.Title = row.Name;
  row.Modified = modified;
  return row;
}

files::ArticleIndexResult indexTypedDoc(const doctypes::Registry* reg, std::string_view root, std::string_view rel,
                                        std::string_view bytes) {
  files::ArticleIndexResult out;
  const doctypes::Type* t = reg ? reg->Match(rel) : nullptr;
  if (!t) return out;
  auto doc = doctypes::Parse(bytes, t);
  if (!doc) return out;
  std::string root_s(root);
  if (t->ID == "meta") {
    doctypes::MetaDocument m = doctypes::ParseMetaFromDoc(*doc);
    out.Text = doctypes::MetaIndexText(*doc, m);
    out.Refs = doctypes::MetaFileRefs(root_s, rel, m);
  } else {
    out.Text = doctypes::IndexText(*doc, t);
    out.Refs = doctypes::FileRefs(root_s, rel, t, *doc);
  }
  out.OK = true;
  return out;
}

void configureScanner(const Core& core, files::Scanner* sc) {
  if (!sc) return;
  if (auto reg = core.typeReg()) sc->TypedExts = reg->Exts();
  const Core* c = &core;
  for (auto& in : sc->Inspectors) {
    if (!in || in->Name() != "article") continue;
    auto typed = std::make_shared<files::ArticleInspector>();
    // Both hooks read the registry current at call time, so a reload of the types
    // takes effect for the next file of a running scan.
    typed->Match = [c](std::string_view rel) {
      auto reg = c->typeReg();
      return reg && reg->Match(rel) != nullptr;
    };
    typed->Index = [c](std::string_view root, std::string_view rel, std::string_view bytes) {
      auto reg = c->typeReg();
      return indexTypedDoc(reg.get(), root, rel, bytes);
    };
    in = std::move(typed);
  }
}

namespace {

// Threads that read and crunch the documents of a batch, at most (fewer on a smaller
// machine): the next batch is crunched while one is written.
constexpr size_t kCrunchThreads = 8;

// The row the whole-scan crunch makes of one path.
doctypes::Row scanRow(const Core& core, const doctypes::Registry* reg, const std::string& rel) {
  base::Time modified = fileModified(core, rel, base::Time::Now());
  const doctypes::Type* t = reg ? reg->Match(rel) : nullptr;
  if (!t) return nameOnlyRow("", rel, modified);
  if (auto doc = doctypes::Read(core.Root, rel, t)) return crunchRow(core, t, rel, modified, *doc);
  return nameOnlyRow(t->ID, rel, modified);
}

}  // namespace

Status crunchDocs(Core& core, const base::Context& ctx, const std::vector<std::string>& paths,
                  const std::function<void(int64_t, const std::string&)>& progress) {
  std::shared_ptr<doctypes::Store> store;
  {
    auto lk = core.lock();
    store = ZAR_TRY(core.ensureTypeStore());
  }
  auto reg = core.typeReg();
  std::vector<std::string> kept;
  kept.reserve(paths.size());
  for (const std::string& raw : paths) kept.push_back(base::ToSlash(raw));
  const size_t batch_rows = doctypes::kUpsertBatchRows;
  // The rows of the batch starting at from, each made from its file alone.
  auto crunch = [&](size_t from) {
    const size_t to = std::min(kept.size(), from + batch_rows);
    std::vector<doctypes::Row> rows(to - from);
    base::ForEachOnThreads(rows.size(), kCrunchThreads, [&](size_t i) {
      if (!ctx.Done()) rows[i] = scanRow(core, reg.get(), kept[from + i]);
    });
    return rows;
  };
  doctypes::Store::Reindex reindex(*store);
  std::vector<doctypes::Row> batch;
  if (!kept.empty()) batch = crunch(0);
  int64_t done = 0;
  for (size_t from = 0; from < kept.size(); from += batch_rows) {
    std::vector<doctypes::Row> following;
    std::jthread ahead;
    if (from + batch_rows < kept.size()) ahead = std::jthread([&] { following = crunch(from + batch_rows); });
    const size_t to = std::min(kept.size(), from + batch_rows);
    for (size_t i = from; i < to; ++i) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      ++done;
      if (progress) progress(done, kept[i]);
    }
    ZAR_CHECK(reindex.Add(std::move(batch)));
    if (ahead.joinable()) ahead.join();
    batch = std::move(following);
  }
  // A reader waiting for the documents needs their rows, not the store's indexes nor
  // its last sync.
  TypedDocsIndexed placed;
  if (const auto* told = ctx.Value<TypedDocsIndexed>(kTypedDocsIndexed)) placed = *told;
  ZAR_CHECK(reindex.Finish(kept, placed));
  // The re-index's frames go back into the store's file while the rest of the scan goes
  // on: closing the store then copies only what came after.
  (void)store->CheckpointLog();
  return {};
}

void crunchDoc(Core& core, std::string_view raw, base::Time modified) {
  std::string rel = base::ToSlash(raw);
  auto reg = core.typeReg();
  const doctypes::Type* t = reg ? reg->Match(rel) : nullptr;
  if (!t) return;
  auto store = core.ensureTypeStore();
  if (!store || !*store) return;
  doctypes::Row row;
  if (auto doc = doctypes::Read(core.Root, rel, t)) {
    if (modified.IsZero()) modified = fileModified(core, rel, base::Time{});
    row = crunchRow(core, t, rel, modified, *doc);
  } else {
    row = nameOnlyRow(t->ID, rel, modified);
  }
  (void)(*store)->UpsertBatch({row});
}

void dropDoc(Core& core, std::string_view rel, bool prefix) {
  auto store = core.typeStoreForRemoval();
  if (!store || !*store) return;
  if (prefix) {
    (void)(*store)->DeletePrefix(rel);
    return;
  }
  auto reg = core.typeReg();
  if (reg && reg->Match(rel)) (void)(*store)->Delete(rel);
}

namespace {

// Only the home volume's typed documents are kept in types.sqlite.
bool homePath(const resolvedPath& rp) { return rp.volume == "home"; }

}  // namespace

void TypedDocIndex::configureScanner(files::Scanner& sc) { app::configureScanner(core_, &sc); }

void TypedDocIndex::prepareWalk(files::Scanner& sc, const ScanWalk& walk) {
  // Set for every volume, so each walk reports the same phases; only the home volume's
  // documents are indexed.
  const bool home = walk.volume.empty() || walk.volume == "home";
  sc.OnDocs = [this, home](const base::Context& c, const std::vector<std::string>& docs,
                           const files::ScanReportFunc& report) -> Status {
    if (!home) return {};
    auto total = static_cast<int64_t>(docs.size());
    return crunchDocs(core_, c, docs, [&](int64_t done, const std::string& current) {
      files::ScanProgress p;
      p.Phase = "types";
      p.Files = done;
      p.Total = total;
      p.Current = current;
      report(p, false);
    });
  };
}

void TypedDocIndex::pathIndexedLocked(const IndexedPath& p) {
  // A managed link is no document: a link file written, or a link's row written again,
  // leaves no row of its own.
  if (p.how == IndexedHow::Relinked || (p.how == IndexedHow::Written && p.link)) {
    if (homePath(p.path)) dropDoc(core_, p.path.rel, false);
    return;
  }
  auto reg = core_.typeReg();
  if (reg && reg->Match(p.path.rel)) {
    if (homePath(p.path)) crunchDoc(core_, p.path.rel, p.modified);
    return;
  }
  // A current row that no type claims is left as it is.
  if (p.how == IndexedHow::Written && homePath(p.path)) dropDoc(core_, p.path.rel, false);
}

void TypedDocIndex::pathDroppedLocked(const resolvedPath& path, bool prefix) {
  if (homePath(path)) dropDoc(core_, path.rel, prefix);
}

void TypedDocIndex::cachesFlushed(const CacheFlush& flush) {
  // The view cache is derived from the documents; a file that cannot be removed is
  // rebuilt over on the next render.
  if (flush.types) (void)core_.purgeTypedViewCache();
}

}  // namespace zar::app
