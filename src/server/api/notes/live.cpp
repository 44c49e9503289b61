#include "server/api/notes/live.h"

#include <cstdint>
#include <string>

#include "app/engine.h"
#include "app/multiplayer/multiplayer.h"
#include "multiplayer/engine.h"
#include "multiplayer/live.h"
#include "server/api/notes/multiplayer.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::notes {

namespace {

using project::writeText;

struct liveSpliceBody {
  int64_t Index = 0;
  int64_t Del = 0;
  std::string Insert;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("index", &liveSpliceBody::Index), Field("del", &liveSpliceBody::Del),
                        Field("insert", &liveSpliceBody::Insert));
  }
};

struct positionBody {
  int64_t Anchor = 0;
  int64_t Head = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("anchor", &positionBody::Anchor), json::Field("head", &positionBody::Head));
  }
};

struct exportAnswer {
  std::string Body;
  std::string Path;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("body", &exportAnswer::Body), json::Field("path", &exportAnswer::Path));
  }
};

template <class T>
bool decodedBody(net::ResponseWriter& w, net::Request& r, T& out) {
  if (auto st = project::decodeJSON(r, out); !st) {
    writeText(w, 400, st.error().Message());
    return false;
  }
  return true;
}

void noContent(net::ResponseWriter& w, const zar::Status& st) {
  if (!st) return writeLiveNoteErr(w, st.error());
  w.WriteHeader(204);
}

void handleLiveNoteJoin(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto b = e.Multiplayer().JoinLiveNote(r.Context(), r.PathValue("path"));
  if (!b) return writeLiveNoteErr(w, b.error());
  writeJSON(w, *b);
}

void handleLiveNoteLeave(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  noContent(w, e.Multiplayer().LeaveLiveNote(r.Context(), r.PathValue("path")));
}

void handleLiveNoteSplice(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  liveSpliceBody body;
  if (!decodedBody(w, r, body)) return;
  auto edit = e.Multiplayer().SpliceLiveNoteBody(r.Context(), r.PathValue("path"), body.Index, body.Del, body.Insert);
  if (!edit) return writeLiveNoteErr(w, edit.error());
  writeJSON(w, *edit);
}

void handleLiveNoteExport(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string path = r.PathValue("path");
  auto body = e.Multiplayer().ExportLiveNoteBody(r.Context(), path);
  if (!body) return writeLiveNoteErr(w, body.error());
  writeJSON(w, exportAnswer{*body, path});
}

void handleLiveNoteCursor(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  positionBody body;
  if (!decodedBody(w, r, body)) return;
  noContent(w, e.Multiplayer().PublishLiveNoteCursor(r.PathValue("path"), body.Anchor, body.Head));
}

void handleLiveNoteSelection(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  positionBody body;
  if (!decodedBody(w, r, body)) return;
  noContent(w, e.Multiplayer().PublishLiveNoteSelection(r.PathValue("path"), body.Anchor, body.Head));
}

}  // namespace

void writeLiveNoteErr(net::ResponseWriter& w, const Error& err) {
  const std::string& msg = err.Message();
  if (err.Is(multiplayer::ErrReaderRole)) return writeText(w, 403, msg);
  for (std::string_view phrase : {"not in a multiplayer binding", "requires a .note path", "join live session"}) {
    if (msg.find(phrase) != std::string::npos) return writeText(w, 400, msg);
  }
  if (msg.find("no live session for volume") != std::string::npos) return writeText(w, 503, msg);
  writeMultiplayerErr(w, err);
}

const std::vector<Binding>& LiveNoteHandlers() {
  static const std::vector<Binding> handlers = {
      {"handleLiveNoteJoin", project::OnEngine<&handleLiveNoteJoin>},
      {"handleLiveNoteLeave", project::OnEngine<&handleLiveNoteLeave>},
      {"handleLiveNoteSplice", project::OnEngine<&handleLiveNoteSplice>},
      {"handleLiveNoteExport", project::OnEngine<&handleLiveNoteExport>},
      {"handleLiveNoteCursor", project::OnEngine<&handleLiveNoteCursor>},
      {"handleLiveNoteSelection", project::OnEngine<&handleLiveNoteSelection>},
  };
  return handlers;
}

}  // namespace zar::server::api::notes
