// The menu routes (the resolved menu layout and bookmarks) and the host routes (the
// desktop applications, host folder browsing, opening and revealing project files).
#include "server/api/project/menus_host.h"

#include "app/engine.h"
#include "app/errors.h"
#include "app/host/project_host.h"
#include "app/menus/project_menus.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "host/report.h"
#include "menus/file.h"
#include "server/api/project/conventions.h"
#include "server/origin.h"
#include "server/respond.h"
#include "server/server.h"
#include "server/session.h"
#include "users/users.h"

namespace zar::server::api::project {

namespace {

// The menu file's members and the reset switch, side by side in one body.
struct MenusPatchRecord {
  bool Reset = false;
  int64_t V = 0;
  std::vector<menus::Node> Bar;
  std::vector<menus::Node> Menu;
  std::vector<std::string> Hidden;
  std::vector<menus::Bookmark> Bookmarks;
  static constexpr auto JsonFields() {
    using json::Field;
    using M = MenusPatchRecord;
    return json::Fields(Field("reset", &M::Reset), Field("v", &M::V), Field("bar", &M::Bar), Field("menu", &M::Menu),
                        Field("hidden", &M::Hidden), Field("bookmarks", &M::Bookmarks));
  }
};

struct OpenBody {
  std::string Path, App;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("path", &OpenBody::Path), json::Field("app", &OpenBody::App));
  }
};

struct RevealBody {
  std::string Path;
  static constexpr auto JsonFields() { return json::Fields(json::Field("path", &RevealBody::Path)); }
};

bool canScan(const net::Request& r) {
  auto id = identityFrom(r);
  return !id || users::Has(id->Caps, "scan");
}

app::MenuCaller menuCaller(const net::Request& r) { return {canScan(r), extensionDevelopmentLocal(r.RemoteAddr)}; }

bool canWrite(const Server& s, const net::Request& r) {
  if (s.readOnly()) return false;
  auto id = identityFrom(r);
  return id && users::Has(id->Caps, "write");
}

void writeMenusErr(net::ResponseWriter& w, const Error& err) {
  const std::string& msg = err.Message();
  int status = 0;
  if (err.Is(menus::ErrBookmarkNotFound)) {
    status = 404;
  } else if (err.Is(menus::ErrBookmarkHref) || err.Is(menus::ErrInvalidNode) || err.Is(menus::ErrUnsupportedVersion) ||
             base::HasPrefix(msg, "menus:") || msg.find("menus.json") != std::string::npos) {
    status = 400;
  }
  if (status == 0) return writeErr(w, err);
  writeText(w, status, msg);
}

void writeMenus(net::ResponseWriter& w, const net::Request& r, const Result<menus::View>& view) {
  if (!view) return writeMenusErr(w, view.error());
  writeJSONETag(w, r, *view);
}

// Decodes a menu body, answering 400 with the decoder's text on failure.
template <class T>
bool decodeMenuBody(net::ResponseWriter& w, net::Request& r, T& out) {
  if (auto st = decodeJSON(r, out); !st) {
    writeText(w, 400, st.error().Message());
    return false;
  }
  return true;
}

// The host family's own answers, then the file-error answer.
void writeHostFamilyErr(net::ResponseWriter& w, const Error& err, bool open) {
  int status = 0;
  if (open && (err.Is(host::ErrUnknownApp) || err.Is(host::ErrCannotOpen) || err.Is(host::ErrWrongFile))) {
    status = 400;
  } else if (!open && err.Is(app::ErrNoHostFolder)) {
    status = 400;
  } else if (err.Is(host::ErrNotPresent) || err.Is(files::ErrNotFound)) {
    status = 404;
  }
  if (status == 0) return writeFSErr(w, err);
  writeText(w, status, err.Message());
}

}  // namespace

void handleMenus(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  writeMenus(w, r, e.Menus().Menus(menuCaller(r)));
}

void handlePatchMenus(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  MenusPatchRecord b;
  if (!decodeMenuBody(w, r, b)) return;
  app::MenuCaller caller = menuCaller(r);
  if (b.Reset) return writeMenus(w, r, e.Menus().ResetMenus(caller));
  menus::File file{b.V, std::move(b.Bar), std::move(b.Menu), std::move(b.Hidden), std::move(b.Bookmarks)};
  writeMenus(w, r, e.Menus().SetMenus(caller, std::move(file)));
}

void handleAddBookmark(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  menus::Bookmark b;
  if (!decodeMenuBody(w, r, b)) return;
  writeMenus(w, r, e.Menus().AddBookmark(menuCaller(r), std::move(b)));
}

void handleDeleteBookmark(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::string id(base::TrimSpace(r.PathValue("id")));
  writeMenus(w, r, e.Menus().RemoveBookmark(id, menuCaller(r)));
}

void handleHost(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) { writeJSON(w, e.Host().Host()); }

void handleHostBrowse(Server& s, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto out = e.Host().BrowseHost(r.Query().Get("dir"), canWrite(s, r));
  if (!out) {
    const Error& err = out.error();
    if (err.Is(app::ErrWriteOutsideHome)) return writeText(w, 403, err.Message());
    if (err.Is(files::ErrPathEscapes)) return writeText(w, 400, err.Message());
    return writeFSErr(w, err);
  }
  writeJSON(w, *out);
}

void handleHostOpen(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  OpenBody b;
  if (!decodeJSON(r, b)) return writeText(w, 400, "invalid json");
  if (auto st = e.Host().OpenIn(b.Path, b.App); !st) return writeHostFamilyErr(w, st.error(), true);
  w.WriteHeader(204);
}

void handleHostReveal(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  RevealBody b;
  if (!decodeJSON(r, b)) return writeText(w, 400, "invalid json");
  if (auto st = e.Host().ShowInHostFolder(b.Path); !st) return writeHostFamilyErr(w, st.error(), false);
  w.WriteHeader(204);
}

const RowTable& MenusHostRoutes() {
  static const RowTable table{{
    {"GET", "/api/v1/menus", "handleMenus", {Protect("read")}},
    {"PATCH", "/api/v1/menus", "handlePatchMenus", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/menus/bookmarks", "handleAddBookmark", {Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/menus/bookmarks/{id}", "handleDeleteBookmark", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/host", "handleHost", {Protect("read")}},
    {"GET", "/api/v1/host/browse", "handleHostBrowse", {Protect("read")}},
    // Both start a program on the machine that runs the server, so they need execute.
    {"POST", "/api/v1/host/open", "handleHostOpen", {Protect("execute")}},
    {"POST", "/api/v1/host/reveal", "handleHostReveal", {Protect("execute")}},
  }, {
    {"handleMenus", OnEngine<&handleMenus>},
    {"handlePatchMenus", OnEngine<&handlePatchMenus>},
    {"handleAddBookmark", OnEngine<&handleAddBookmark>},
    {"handleDeleteBookmark", OnEngine<&handleDeleteBookmark>},
    {"handleHost", OnEngine<&handleHost>},
    {"handleHostBrowse", OnEngine<&handleHostBrowse>},
    {"handleHostOpen", OnEngine<&handleHostOpen>},
    {"handleHostReveal", OnEngine<&handleHostReveal>},
  }};
  return table;
}

}  // namespace zar::server::api::project
