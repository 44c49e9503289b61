// The file-operation routes: synchronous renames, moves, copies, new folders and
// files and trash moves; the trash list, kept versions, restore and purge; and the
// background copy, move and trash jobs with their status and cancellation.
#include "server/api/project/fileops.h"

#include <fmt/format.h>

#include "app/engine.h"
#include "app/errors.h"
#include "app/fileops/file_operations.h"
#include "app/moves/project_moves.h"
#include "app/save/project_saves.h"
#include "app/trash/project_trash.h"
#include "base/pathutil.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::project {

namespace {

struct RenameBody {
  std::string Path, Name;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &RenameBody::Path), json::Field("name", &RenameBody::Name));
  }
};

struct TransferBody {
  std::vector<std::string> Paths;
  std::string Dest;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("paths", &TransferBody::Paths), json::Field("dest", &TransferBody::Dest));
  }
};

struct EntryBody {
  std::string Dir, Name, Path;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dir", &EntryBody::Dir), json::Field("name", &EntryBody::Name),
                        json::Field("path", &EntryBody::Path));
  }
};

struct IDsBody {
  std::vector<std::string> IDs;
  bool All = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("ids", &IDsBody::IDs), json::Field("all", &IDsBody::All));
  }
};

struct PathAnswer {
  std::string Path;
  static constexpr auto JsonFields() { return json::Fields(json::Field("path", &PathAnswer::Path)); }
};

struct PathsAnswer {
  std::vector<std::string> Paths;
  static constexpr auto JsonFields() { return json::Fields(json::Field("paths", &PathsAnswer::Paths)); }
};

// Decodes the body into out; false when the refusal has been written.
template <class T>
bool decodeBody(net::ResponseWriter& w, net::Request& r, T& out) {
  auto st = decodeNamingJSON(r, out);
  if (st) return true;
  if (st.error().Is(files::ErrUnusableName)) {
    writeFSErr(w, st.error());
  } else {
    writeText(w, 400, "invalid json");
  }
  return false;
}

// An empty trash is an empty array, never null.
void writeItems(net::ResponseWriter& w, const std::vector<trash::Item>& items) {
  if (items.empty()) return writeJSONBytes(w, "[]");
  writeJSON(w, items);
}

// The folder and name of a new entry: name in dir, or the last element of path in its
// parent folder when no name is given.
std::pair<std::string, std::string> entryTarget(const EntryBody& b) {
  if (!b.Name.empty() || b.Path.empty()) return {b.Dir, b.Name};
  std::string whole = files::MustSlash(b.Path);
  return {files::ParentDir(whole), base::Base(whole)};
}

using MakeEntry = Result<std::string> (app::ProjectMoves::*)(const base::Context&, std::string_view,
                                                             std::string_view);

void makeEntry(app::Engine& e, net::ResponseWriter& w, net::Request& r, MakeEntry op) {
  EntryBody b;
  if (!decodeBody(w, r, b)) return;
  auto [dir, name] = entryTarget(b);
  if (name.empty()) return writeText(w, 400, "name required");
  auto made = (e.Moves().*op)(r.Context(), dir, name);
  if (!made) return writeFSErr(w, made.error());
  writeJSON(w, PathAnswer{*made});
}

using Transfer = Result<std::vector<std::string>> (app::ProjectMoves::*)(const base::Context&,
                                                                         const std::vector<std::string>&,
                                                                         std::string_view);

void transfer(app::Engine& e, net::ResponseWriter& w, net::Request& r, Transfer op) {
  TransferBody b;
  if (!decodeBody(w, r, b)) return;
  if (b.Paths.empty()) return writeText(w, 400, "paths required");
  auto moved = (e.Moves().*op)(r.Context(), b.Paths, b.Dest);
  if (!moved) return writeFSErr(w, moved.error());
  writeJSON(w, PathsAnswer{std::move(*moved)});
}

void writeStatusErr(net::ResponseWriter& w, const Error& err) {
  if (err.Is(app::ErrFileOpNotFound)) return writeText(w, 404, err.Message());
  if (err.Is(app::ErrFileOpCommitting)) return writeText(w, 409, err.Message());
  writeFSErr(w, err);
}

}  // namespace

void handleFSRename(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  RenameBody b;
  if (!decodeBody(w, r, b)) return;
  // Both fields go to the engine as they came: it names what is wrong with them.
  auto renamed = e.Moves().Rename(r.Context(), b.Path, b.Name);
  if (!renamed) return writeFSErr(w, renamed.error());
  writeJSON(w, PathAnswer{*renamed});
}

void handleFSMove(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  transfer(e, w, r, &app::ProjectMoves::Move);
}

void handleFSCopy(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  transfer(e, w, r, &app::ProjectMoves::Copy);
}

void handleFSMkdir(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  makeEntry(e, w, r, &app::ProjectMoves::Mkdir);
}

void handleFSCreate(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  makeEntry(e, w, r, &app::ProjectMoves::Create);
}

void handleFSTrash(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  TransferBody b;
  if (!decodeBody(w, r, b)) return;
  if (b.Paths.empty()) return writeText(w, 400, "paths required");
  if (b.Paths.size() > kSyncItemLimit) {
    return writeText(w, 413, fmt::format("too many paths: at most {} per request", kSyncItemLimit));
  }
  auto [items, st] = e.Trash().Trash(r.Context(), b.Paths);
  if (!st) return writeFSErr(w, st.error());
  writeItems(w, items);
}

void handleFSTrashList(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::string path = r.Query().Get("path");
  auto items = path.empty() ? e.Trash().TrashList(r.Context()) : e.Saves().Versions(r.Context(), path);
  if (!items) return writeFSErr(w, items.error());
  writeItems(w, *items);
}

void handleTrashContent(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto got = e.Saves().VersionContent(r.Context(), r.PathValue("id"));
  if (!got) return writeFSErr(w, got.error());
  net::Header& h = w.Headers();
  h.Set("Content-Type", "application/octet-stream");
  h.Set("X-Zar-Size", std::to_string(got->second.Size));
  h.Set("Cache-Control", "private, max-age=3600");
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(got->first);
}

void handleFSRestore(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  IDsBody b;
  if (!decodeBody(w, r, b)) return;
  if (b.IDs.empty()) return writeText(w, 400, "ids required");
  auto [items, st] = e.Trash().Restore(r.Context(), b.IDs);
  if (!st) return writeFSErr(w, st.error());
  writeItems(w, items);
}

void handleFSPurge(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  IDsBody b;
  if (!decodeBody(w, r, b)) return;
  std::vector<std::string> ids = std::move(b.IDs);
  if (b.All) {
    auto all = e.Trash().TrashList(r.Context());
    if (!all) return writeFSErr(w, all.error());
    ids.clear();
    for (const trash::Item& it : *all) ids.push_back(it.ID);
  }
  if (ids.empty()) return writeText(w, 400, "ids required");
  if (auto st = e.Trash().Purge(r.Context(), ids); !st) return writeFSErr(w, st.error());
  w.WriteHeader(204);
}

void handleFileOperationStart(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  app::FileOperationRequest b;
  if (!decodeBody(w, r, b)) return;
  auto started = e.FileOps().StartFileOperation(r.Context(), b.Kind, b.Paths, b.Dest);
  if (!started) {
    const Error& err = started.error();
    // Whatever else the start refuses is the request's fault: a kind, a missing list
    // or destination, a path the plan cannot take.
    return writeText(w, err.Is(app::ErrFileOpRunning) ? 409 : 400, err.Message());
  }
  auto text = json::Encode(*started);
  if (!text) return writeErr(w, text.error());
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(202);
  (void)w.Write(*text + "\n");
}

void handleFileOperationList(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto list = e.FileOps().FileOperations(r.Context());
  if (!list) return writeFSErr(w, list.error());
  if (list->empty()) return writeJSONBytes(w, "[]");
  writeJSON(w, *list);
}

void handleFileOperationStatus(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto st = e.FileOps().FileOperationStatus(r.Context(), r.PathValue("id"));
  if (!st) {
    if (st.error().Is(app::ErrFileOpNotFound)) return writeText(w, 404, st.error().Message());
    return writeFSErr(w, st.error());
  }
  writeJSON(w, *st);
}

void handleFileOperationCancel(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto [st, err] = e.FileOps().CancelFileOperation(r.Context(), r.PathValue("id"));
  if (!err) return writeStatusErr(w, err.error());
  writeJSON(w, st);
}

const RowTable& FileOpsRoutes() {
  static const RowTable table{{
    {"POST", "/api/v1/fs/rename", "handleFSRename", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/move", "handleFSMove", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/copy", "handleFSCopy", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/operations", "handleFileOperationStart", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/fs/operations", "handleFileOperationList", {Protect("read")}},
    {"GET", "/api/v1/fs/operations/{id}", "handleFileOperationStatus", {Protect("read")}},
    {"DELETE", "/api/v1/fs/operations/{id}", "handleFileOperationCancel", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/mkdir", "handleFSMkdir", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/create", "handleFSCreate", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/trash", "handleFSTrash", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/fs/trash", "handleFSTrashList", {Protect("read")}},
    {"GET", "/api/v1/fs/trash/{id}/content", "handleTrashContent", {Protect("read")}},
    {"POST", "/api/v1/fs/restore", "handleFSRestore", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/fs/purge", "handleFSPurge", {Protect("write"), Mutate()}},
  }, {
    {"handleFSRename", OnEngine<&handleFSRename>},
    {"handleFSMove", OnEngine<&handleFSMove>},
    {"handleFSCopy", OnEngine<&handleFSCopy>},
    {"handleFSMkdir", OnEngine<&handleFSMkdir>},
    {"handleFSCreate", OnEngine<&handleFSCreate>},
    {"handleFSTrash", OnEngine<&handleFSTrash>},
    {"handleFSTrashList", OnEngine<&handleFSTrashList>},
    {"handleTrashContent", OnEngine<&handleTrashContent>},
    {"handleFSRestore", OnEngine<&handleFSRestore>},
    {"handleFSPurge", OnEngine<&handleFSPurge>},
    {"handleFileOperationStart", OnEngine<&handleFileOperationStart>},
    {"handleFileOperationList", OnEngine<&handleFileOperationList>},
    {"handleFileOperationStatus", OnEngine<&handleFileOperationStatus>},
    {"handleFileOperationCancel", OnEngine<&handleFileOperationCancel>},
  }};
  return table;
}

}  // namespace zar::server::api::project
