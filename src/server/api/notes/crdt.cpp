#include "server/api/notes/crdt.h"

#include <string>

#include "app/core/fingerprint.h"
#include "app/engine.h"
#include "app/errors.h"
#include "app/notes/project_notes.h"
#include "files/docs/note.h"
#include "files/index/errors.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::notes {

namespace {

using project::writeText;

// The merge body carries three whole notes.
constexpr size_t kMergeBodyCap = 4194304;

struct spliceBody {
  int64_t Index = 0;
  int64_t Del = 0;
  std::string Insert;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("index", &spliceBody::Index), Field("del", &spliceBody::Del),
                        Field("insert", &spliceBody::Insert));
  }
};

struct titleBody {
  std::string Title;
  static constexpr auto JsonFields() { return json::Fields(json::Field("title", &titleBody::Title)); }
};

struct mergeBody {
  json::Raw Ancestor, Left, Right;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("ancestor", &mergeBody::Ancestor), Field("left", &mergeBody::Left),
                        Field("right", &mergeBody::Right));
  }
};

void answerNote(net::ResponseWriter& w, const Result<app::NoteCRDT>& note) {
  if (!note) return writeCRDTErr(w, note.error());
  writeJSON(w, *note);
}

}  // namespace

void writeCRDTErr(net::ResponseWriter& w, const Error& err) {
  if (err.Is(files::ErrUnsupportedDoc) || err.Is(files::ErrReadNote)) return writeText(w, 400, err.Message());
  if (err.Is(files::ErrNotFound)) return writeText(w, 404, err.Message());
  if (err.Is(app::ErrFileChanged)) return writeText(w, 409, err.Message());
  writeErr(w, err);
}

void handleCRDTOpen(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  answerNote(w, e.Notes().OpenNoteCRDT(r.Context(), r.PathValue("path")));
}

void handleCRDTSplice(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  spliceBody body;
  if (auto st = project::decodeJSON(r, body); !st) return writeText(w, 400, st.error().Message());
  answerNote(w, e.Notes().SpliceNoteBody(r.Context(), r.PathValue("path"), body.Index, body.Del, body.Insert));
}

void handleCRDTTitle(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  titleBody body;
  if (auto st = project::decodeJSON(r, body); !st) return writeText(w, 400, st.error().Message());
  answerNote(w, e.Notes().PutNoteTitle(r.Context(), r.PathValue("path"), body.Title));
}

void handleCRDTCommit(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  app::Precondition pre;
  if (!project::precondition(r.Headers.Get("If-Match"), pre)) return writeText(w, 400, "unusable If-Match");
  auto saved = e.Notes().CommitNoteCRDT(r.Context(), r.PathValue("path"), pre);
  if (!saved) {
    const Error& err = saved.error();
    // A path or a document the client named wrongly is its mistake, not a server fault.
    if (err.Is(files::ErrUnsupportedDoc) || err.Is(files::ErrReadNote) || err.Is(app::ErrLinkSave)) {
      return writeText(w, 400, err.Message());
    }
    if (err.Is(app::ErrEditingLeased)) return writeText(w, 409, err.Message());
    return project::writeFSErr(w, err);
  }
  project::savedFile out{saved->Path, saved->Size, saved->Modified, project::versionTag(saved->Modified, saved->Size),
                         saved->Previous};
  w.Headers().Set("ETag", out.Version);
  writeJSON(w, out);
}

void handleCRDTMerge(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  mergeBody body;
  std::string text = project::readBodyPrefix(r, kMergeBodyCap);
  if (auto st = json::Decode(project::firstJSONValue(text), body); !st) {
    return writeText(w, 400, st.error().Message());
  }
  auto merged =
      e.Notes().MergeNoteReplicas(r.Context(), body.Ancestor.Text(), body.Left.Text(), body.Right.Text());
  if (!merged) return writeCRDTErr(w, merged.error());
  w.Headers().Set("Content-Type", "application/json");
  (void)w.Write(*merged);
}

const std::vector<Binding>& CRDTHandlers() {
  static const std::vector<Binding> handlers = {
      {"handleCRDTOpen", project::OnEngine<&handleCRDTOpen>},
      {"handleCRDTSplice", project::OnEngine<&handleCRDTSplice>},
      {"handleCRDTTitle", project::OnEngine<&handleCRDTTitle>},
      {"handleCRDTCommit", project::OnEngine<&handleCRDTCommit>},
      {"handleCRDTMerge", project::OnEngine<&handleCRDTMerge>},
  };
  return handlers;
}

}  // namespace zar::server::api::notes
