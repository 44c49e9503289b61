#include "app/notes/project_notes.h"

#include <vector>

#include "app/core/core.h"
#include "app/multiplayer/multiplayer.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "crdt/engine.h"
#include "crdt/sidecar.h"
#include "files/docs/note.h"
#include "files/index/content.h"
#include "files/index/names.h"
#include "files/index/paths.h"

namespace zar::app {

namespace {

const std::vector<std::string> kTextKeys = {"body"};

Status doneErr(const base::Context& ctx) { return ctx.Err(); }

// The actor as the document engine takes it: 32 lowercase digits. A longer stored id
// gives its last 32, so ids that differ only at their end (the merge's replicas) stay
// apart.
std::string engineActor(std::string_view actor) {
  std::string a = base::ToLowerAscii(actor.size() > 32 ? actor.substr(actor.size() - 32) : actor);
  return a;
}

// The JSON text of a title string.
std::string quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

}  // namespace

std::string noteDocID(std::string_view key) { return "note/" + files::MustSlash(key); }

Result<std::string> prettyNoteJSON(std::string_view text) {
  std::string compact = ZAR_TRY(json::CompactSorted(text));
  std::string out = ZAR_TRY(json::Indent(compact));
  out.push_back('\n');
  return out;
}

Result<NoteCRDT> finishNote(const base::Context& ctx, crdt::Engine& eng, NoteCRDT view) {
  std::string exported = ZAR_TRY(eng.ExportJSON(ctx, noteDocID(view.Path)));
  auto note = files::ParseNote(exported);
  if (!note) return Fail(files::ErrReadNote);
  view.Title = note->Title;
  view.Body = note->Body;
  view.JSON = json::Raw(std::move(exported));
  return view;
}

Status persistSidecar(const base::Context& ctx, crdt::Engine& eng, std::string_view root, std::string_view key,
                      int64_t size, base::Time modified) {
  std::string bytes = ZAR_TRY(eng.Save(ctx, noteDocID(key)));
  return crdt::WriteBlob(root, files::MustSlash(key), bytes, crdt::Stamp{size, modified});
}

std::shared_ptr<crdt::Engine> ProjectNotes::crdt() { return crdt::For(core_.Root); }

Result<NotePath> ProjectNotes::resolveNotePath(std::string_view path) {
  std::string norm = files::MustSlash(path);
  if (!files::IsNote(norm)) return Fail(files::ErrUnsupportedDoc);
  if (base::HasPrefix(norm, "@")) {
    resolvedPath rp = ZAR_TRY(core_.resolveIO(norm));
    std::string abs = ZAR_TRY(files::WritableZarPath(rp.root, rp.volume, rp.rel));
    return NotePath{rp.canonical, std::move(abs), rp.canonical};
  }
  std::string abs = ZAR_TRY(files::WritablePath(core_.Root, norm));
  return NotePath{norm, std::move(abs), norm};
}

Result<NoteCRDT> ProjectNotes::OpenNoteCRDT(const base::Context& ctx, std::string_view path) {
  ZAR_CHECK(doneErr(ctx));
  NotePath np = ZAR_TRY(resolveNotePath(path));
  auto bytes = base::ReadFileLimited(np.abs, static_cast<size_t>(files::kLargeReadLimit));
  if (!bytes) {
    if (bytes.error().Is(base::ErrNotExist)) return Fail(files::ErrNotFound);
    return Fail(bytes.error());
  }
  if (!files::ParseNote(*bytes)) return Fail(files::ErrReadNote);
  base::FileInfo info = ZAR_TRY(base::Stat(np.abs));
  std::string actor = engineActor(ZAR_TRY(crdt::EnsureActor(core_.Root)));
  auto eng = crdt();
  const std::string id = noteDocID(np.key);
  NoteCRDT view;
  view.Path = np.display;
  auto saved = crdt::ReadBlob(core_.Root, np.key);
  if (saved) {
    ZAR_CHECK(eng->Load(ctx, id, actor, *saved));
    crdt::Stamp stamp = ZAR_TRY(crdt::ReadStamp(core_.Root, np.key));
    if (crdt::Stale(stamp, info)) {
      ZAR_CHECK(eng->ImportJSON(ctx, id, *bytes, kTextKeys));
      view.Imported = true;
    }
  } else if (saved.error().Is(crdt::ErrNoSidecar)) {
    ZAR_CHECK(eng->Create(ctx, id, actor));
    ZAR_CHECK(eng->ImportJSON(ctx, id, *bytes, kTextKeys));
    crdt::Stamp stamp = crdt::FileStamp(info);
    ZAR_CHECK(persistSidecar(ctx, *eng, core_.Root, np.key, stamp.Size, stamp.Modified));
    view.Created = true;
  } else {
    return Fail(saved.error());
  }
  return finishNote(ctx, *eng, std::move(view));
}

Status ProjectNotes::ensureNoteOpen(const base::Context& ctx, std::string_view path) {
  auto exported = crdt()->ExportJSON(ctx, noteDocID(path));
  if (exported) return {};
  if (!exported.error().Is(crdt::ErrUnknownDocument)) return Fail(exported.error());
  ZAR_CHECK(OpenNoteCRDT(ctx, path));
  return {};
}

Result<NoteCRDT> ProjectNotes::SpliceNoteBody(const base::Context& ctx, std::string_view path, int64_t index,
                                              int64_t del, std::string_view insert) {
  ZAR_CHECK(doneErr(ctx));
  std::string norm = files::MustSlash(path);
  ZAR_CHECK(ensureNoteOpen(ctx, norm));
  auto eng = crdt();
  ZAR_CHECK(eng->SpliceText(ctx, noteDocID(norm), "body", index, del, insert));
  NoteCRDT view;
  view.Path = norm;
  return finishNote(ctx, *eng, std::move(view));
}

Result<NoteCRDT> ProjectNotes::PutNoteTitle(const base::Context& ctx, std::string_view path, std::string_view title) {
  ZAR_CHECK(doneErr(ctx));
  std::string norm = files::MustSlash(path);
  std::string trimmed(base::TrimSpace(title));
  if (trimmed.empty()) return Fail(files::ErrReadNote);
  ZAR_CHECK(ensureNoteOpen(ctx, norm));
  auto eng = crdt();
  ZAR_CHECK(eng->Put(ctx, noteDocID(norm), "title", quoted(trimmed)));
  NoteCRDT view;
  view.Path = norm;
  return finishNote(ctx, *eng, std::move(view));
}

Result<std::optional<std::string>> ProjectNotes::exportNoteJSONForCommit(const base::Context& ctx,
                                                                         std::string_view path) {
  return liveNoteJSONForCommit(core_, ctx, path);
}

Result<SaveResult> ProjectNotes::CommitNoteCRDT(const base::Context& ctx, std::string_view path, Precondition pre) {
  ZAR_CHECK(doneErr(ctx));
  std::string norm = files::MustSlash(path);
  std::optional<std::string> live = ZAR_TRY(exportNoteJSONForCommit(ctx, norm));
  auto eng = crdt();
  std::string committed;
  if (live) {
    committed = std::move(*live);
  } else {
    ZAR_CHECK(ensureNoteOpen(ctx, norm));
    committed = ZAR_TRY(eng->ExportJSON(ctx, noteDocID(norm)));
  }
  if (!files::ParseNote(committed)) return Fail(files::ErrReadNote);
  std::string bytes = ZAR_TRY(prettyNoteJSON(committed));
  SaveResult saved = ZAR_TRY(saves_.Save(ctx, norm, bytes, pre));

  // The file is saved: what follows only keeps the sidecar in step with it. The
  // document is brought to the committed JSON first (a live session's JSON may not be
  // the local document's), so a fresh stamp never sits beside other content.
  auto refresh = [&]() -> Status {
    NotePath np = ZAR_TRY(resolveNotePath(norm));
    if (live) {
      ZAR_CHECK(ensureNoteOpen(ctx, np.key));
      ZAR_CHECK(eng->ImportJSON(ctx, noteDocID(np.key), committed, kTextKeys));
    }
    return persistSidecar(ctx, *eng, core_.Root, np.key, saved.Size, saved.Modified);
  };
  if (auto st = refresh(); !st) {
    core_.logEvent("error", "crdt-sidecar", {"path", saved.Path, "error", st.error().Message()});
  }
  return saved;
}

Status ProjectNotes::KeepNoteCRDT(const base::Context& ctx, std::string_view path) {
  ZAR_CHECK(doneErr(ctx));
  NotePath np = ZAR_TRY(resolveNotePath(path));
  auto info = base::Stat(np.abs);
  if (!info) {
    if (info.error().Is(base::ErrNotExist)) return Fail(files::ErrNotFound);
    return Fail(info.error());
  }
  crdt::Stamp stamp = crdt::FileStamp(*info);
  return persistSidecar(ctx, *crdt(), core_.Root, np.key, stamp.Size, stamp.Modified);
}

Result<std::string> ProjectNotes::MergeNoteReplicas(const base::Context& ctx, std::string_view ancestor,
                                                    std::string_view left, std::string_view right) {
  ZAR_CHECK(doneErr(ctx));
  for (std::string_view replica : {ancestor, left, right}) {
    if (!files::ParseNote(replica)) return Fail(files::ErrReadNote);
  }
  auto eng = crdt();
  std::string actor = ZAR_TRY(crdt::EnsureActor(core_.Root));
  std::string scratch = "merge/" + ZAR_TRY(base::RandomHex(16)) + "/";
  const std::string anc = scratch + "anc", l = scratch + "left", r = scratch + "right";
  // Two merges at once each have their own scratch documents; all three go when the
  // merge returns, whichever way.
  struct Dropper {
    crdt::Engine& e;
    std::vector<std::string> ids;
    ~Dropper() {
      for (const auto& id : ids) (void)e.Drop(base::Context::Background(), id);
    }
  } dropper{*eng, {anc, l, r}};
  std::string stem = actor.substr(0, actor.size() - 2);
  ZAR_CHECK(eng->Create(ctx, anc, engineActor(actor)));
  ZAR_CHECK(eng->ImportJSON(ctx, anc, ancestor, kTextKeys));
  ZAR_CHECK(eng->Clone(ctx, anc, l, engineActor(stem + "01")));
  ZAR_CHECK(eng->Clone(ctx, anc, r, engineActor(stem + "02")));
  ZAR_CHECK(eng->ImportJSON(ctx, l, left, kTextKeys));
  ZAR_CHECK(eng->ImportJSON(ctx, r, right, kTextKeys));
  ZAR_CHECK(eng->Merge(ctx, l, r));
  return eng->ExportJSON(ctx, l);
}

}  // namespace zar::app
