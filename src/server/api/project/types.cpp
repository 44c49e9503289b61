// The document-type, canvas and analysis routes: the type catalogue with its entity
// tag, one type and switching it on or off, a type's document table, template roles,
// referring documents and bulk field edits, one typed document as JSON or rendered
// HTML, canvas views, the canvas list and back-references, and text counts.
#include "server/api/project/types.h"

#include <chrono>
#include <map>
#include <optional>

#include "app/canvas/project_canvases.h"
#include "app/engine.h"
#include "app/errors.h"
#include "app/reads/project_reads.h"
#include "app/refs/project_refs.h"
#include "app/types/project_types.h"
#include "base/strings.h"
#include "doctypes/doc.h"
#include "files/docs/article.h"
#include "files/docs/canvas.h"
#include "files/docs/note.h"
#include "files/index/errors.h"
#include "files/index/textindex.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::project {

namespace {

// The plain-text not-found answer of the router, for ids no type has.
void notFound(net::ResponseWriter& w) { writeText(w, 404, "404 page not found"); }

void writeTypeErr(net::ResponseWriter& w, const net::Request& r, const Error& err) {
  // The client went away: there is no one to answer.
  if (r.Context().Done()) return;
  int status = 0;
  if (err.Is(files::ErrPathEscapes) || err.Is(files::ErrNotArticle) || err.Is(doctypes::ErrNotTypedDoc) ||
      err.Is(doctypes::ErrUnknownDocType)) {
    status = 400;
  } else if (err.Is(files::ErrNotFound) || err.Is(files::ErrIsDirectory)) {
    status = 404;
  } else if (err.Is(files::ErrReadArticle) || err.Is(doctypes::ErrDocRead) || err.Is(files::ErrReadNote)) {
    status = 422;
  }
  if (status == 0) return writeErr(w, err);
  writeText(w, status, err.Message());
}

// The type of id when it is registered and switched on; otherwise answered 404.
std::optional<app::TypeRef> enabledType(app::Engine& e, net::ResponseWriter& w, std::string_view id) {
  auto t = e.Types().Type(id);
  if (!t || !(*t)->Enabled) {
    notFound(w);
    return std::nullopt;
  }
  return *t;
}

// Page size of a listing: 25 unless a number from 1 up, and at most 100.
int64_t typeLimit(std::string_view text) {
  if (text.empty()) return 25;
  int64_t n = queryInt64(text);
  if (n < 1) return 25;
  return n > 100 ? 100 : n;
}

// A bulk-edit body; an empty body is the zero record, any other that does not decode
// is answered 400 with the decoder's text.
template <class T>
bool decodeEditBody(net::ResponseWriter& w, net::Request& r, T& out) {
  std::string body = readBodyPrefix(r, kJSONBodyCap);
  if (base::TrimSpace(body).empty()) return true;
  if (auto st = json::Decode(firstJSONValue(body), out); !st) {
    writeText(w, 400, st.error().Message());
    return false;
  }
  return true;
}

// What a bulk edit answers: its own refusals 400, a cancelled request nothing.
void writeEditErr(net::ResponseWriter& w, const net::Request& r, const Error& err) {
  if (err.Is(app::ErrCategoryRequired) || err.Is(app::ErrFieldNotRewritable)) {
    return writeText(w, 400, err.Message());
  }
  if (r.Context().Done()) return;
  writeErr(w, err);
}

struct PatchTypeBody {
  std::optional<bool> Enabled;
  static constexpr auto JsonFields() { return json::Fields(json::Field("enabled", &PatchTypeBody::Enabled)); }
};

struct RewriteBody {
  std::string From, To;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("from", &RewriteBody::From), json::Field("to", &RewriteBody::To));
  }
};

struct ApplyBody {
  std::string Value;
  std::vector<std::string> Paths;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("value", &ApplyBody::Value), json::Field("paths", &ApplyBody::Paths));
  }
};

struct TemplateRoles {
  std::vector<std::string> Roles;  // null when the type has none
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("roles", &TemplateRoles::Roles, json::NullIfEmpty));
  }
};

// Render bodies larger than this are refused as unreadable documents.
constexpr size_t kRenderBodyCap = 4194304;

void handleTypeRender(app::Engine& e, net::ResponseWriter& w, net::Request& r, const std::string& id,
                      const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  std::string role = r.Query().Get("role");
  Result<std::string> html;
  if (r.Method == "POST") {
    std::string body;
    char buf[65536];
    while (body.size() <= kRenderBodyCap) {
      auto n = r.Read(buf, std::min(sizeof buf, kRenderBodyCap + 1 - body.size()));
      if (!n) return writeText(w, 400, n.error().Message());
      if (*n == 0) break;
      body.append(buf, *n);
    }
    if (body.size() > kRenderBodyCap) return writeText(w, 422, doctypes::ErrDocRead.Text());
    html = e.Types().TypeRenderBody(r.Context(), id, path, role, body);
  } else {
    html = e.Types().TypeRender(r.Context(), id, path, role);
  }
  if (!html) {
    std::string msg = html.error().Message();
    if (msg.find("unknown ") != std::string::npos && msg.find("template") != std::string::npos) {
      return writeText(w, 400, msg);
    }
    return writeTypeErr(w, r, html.error());
  }
  appendServerTiming(w, "render", std::chrono::steady_clock::now() - start);
  w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.Headers().Set("Cache-Control", "private, no-cache");
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(*html);
}

}  // namespace

void handleTypes(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto types = e.Types().TypesForHTTP();
  if (!types) return writeErr(w, types.error());
  std::string tag = e.Types().TypesETag();
  if (!tag.empty() && answeredNotModified(w, r, tag)) return;
  writeJSON(w, *types);
}

void handleType(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto t = e.Types().Type(r.PathValue("id"));
  if (!t) return notFound(w);
  writeJSON(w, (*t)->Info());
}

void handlePatchType(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto t = e.Types().Type(r.PathValue("id"));
  if (!t) return notFound(w);
  PatchTypeBody b;
  if (auto st = decodeFirstValue(readBodyPrefix(r, kJSONBodyCap), b); !st) {
    return writeText(w, 400, st.error().Message());
  }
  if (!b.Enabled) return writeText(w, 400, "enabled is required");
  auto info = e.Types().SetTypeEnabled((*t)->ID, *b.Enabled);
  if (!info) return writeErr(w, info.error());
  writeJSON(w, *info);
}

void handleTypeDocs(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto t = enabledType(e, w, r.PathValue("id"));
  if (!t) return;
  const net::QueryValues& q = r.Query();
  std::map<std::string, std::string> filters;
  for (const std::string& key : (*t)->Facets.value_or(std::vector<std::string>{})) {
    if (std::string v = q.Get(key); !v.empty()) filters[key] = v;
  }
  if (std::string v = q.Get("broken"); !v.empty()) filters["broken"] = v;
  int64_t offset = queryInt64(q.Get("offset"));
  if (offset < 0) offset = 0;
  auto listed = e.Types().ListDocs(r.Context(), (*t)->ID, q.Get("q"), q.Get("sort"), q.Get("order"), offset,
                                   typeLimit(q.Get("limit")), filters, volumeQueryIDs(r, "excludeVolumes"));
  if (!listed.status) return writeErr(w, listed.status.error());
  writeJSON(w, listed.listing);
}

void handleTypeTemplates(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto t = e.Types().Type(r.PathValue("id"));
  if (!t) return notFound(w);
  writeJSON(w, TemplateRoles{(*t)->Roles});
}

void handleTypeRefs(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto refs = e.Refs().TypeRefs(r.Context(), r.PathValue("id"), r.PathValue("path"));
  if (!refs) {
    if (refs.error().Is(files::ErrPathEscapes)) return writeText(w, 400, refs.error().Message());
    return writeErr(w, refs.error());
  }
  writeJSON(w, *refs);
}

void handleRewriteTypeField(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto t = enabledType(e, w, r.PathValue("id"));
  if (!t) return;
  RewriteBody b;
  if (!decodeEditBody(w, r, b)) return;
  auto [rewrite, st] = e.Refs().RewriteTypeField(r.Context(), (*t)->ID, r.PathValue("key"), b.From, b.To);
  if (!st) return writeEditErr(w, r, app::BulkEditFailure(st.error(), rewrite.Rewritten));
  writeJSON(w, rewrite);
}

void handleApplyTypeField(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto t = enabledType(e, w, r.PathValue("id"));
  if (!t) return;
  ApplyBody b;
  if (!decodeEditBody(w, r, b)) return;
  auto [applied, st] = e.Refs().ApplyTypeField(r.Context(), (*t)->ID, r.PathValue("key"), b.Value, b.Paths);
  if (!st) return writeEditErr(w, r, app::BulkEditFailure(st.error(), applied.Applied));
  writeJSON(w, applied);
}

void handleTypeDoc(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  std::string path = r.PathValue("path");
  if (path.size() > 6 && base::HasSuffix(path, "/render")) {
    path.resize(path.size() - 7);
    if (!path.empty() && path.back() == '/') path.pop_back();
    return handleTypeRender(e, w, r, id, path);
  }
  if (r.Method != "GET" && r.Method != "HEAD") return writeText(w, 405, "method not allowed");
  auto view = e.Types().TypeDoc(r.Context(), id, path);
  if (!view) return writeTypeErr(w, r, view.error());
  writeJSON(w, *view);
}

void handleCanvas(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto view = e.Canvases().Canvas(r.Context(), r.PathValue("path"));
  if (!view) {
    const Error& err = view.error();
    if (err.Is(files::ErrPathEscapes) || err.Is(files::ErrNotCanvas)) return writeText(w, 400, err.Message());
    if (err.Is(files::ErrNotFound) || err.Is(files::ErrIsDirectory)) return writeText(w, 404, err.Message());
    if (err.Is(files::ErrReadCanvas)) return writeText(w, 422, err.Message());
    return writeErr(w, err);
  }
  writeJSON(w, *view);
}

void handleCanvases(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto list = e.Canvases().Canvases(r.Context(), volumeQueryIDs(r, "excludeVolumes"));
  if (!list) return writeErr(w, list.error());
  writeJSON(w, *list);
}

void handleCanvasRefs(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto refs = e.Canvases().CanvasRefs(r.Context(), r.PathValue("path"));
  if (!refs) {
    if (refs.error().Is(files::ErrPathEscapes)) return writeText(w, 400, refs.error().Message());
    return writeErr(w, refs.error());
  }
  writeJSON(w, *refs);
}

void handleAnalysis(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto counts = e.Reads().Analysis(r.Context(), r.PathValue("path"));
  if (!counts) {
    const Error& err = counts.error();
    if (err.Is(files::ErrPathEscapes) || err.Is(files::ErrNotText)) return writeText(w, 400, err.Message());
    if (err.Is(files::ErrNotFound) || err.Is(files::ErrIsDirectory)) return writeText(w, 404, err.Message());
    return writeErr(w, err);
  }
  writeJSON(w, *counts);
}

const RowTable& TypesRoutes() {
  static const RowTable table{{
    {"GET", "/api/v1/analysis/{path...}", "handleAnalysis", {Protect("read")}},
    {"GET", "/api/v1/canvas/{path...}", "handleCanvas", {Protect("read")}},
    {"GET", "/api/v1/canvases", "handleCanvases", {Feature("canvases"), Protect("read")}},
    {"GET", "/api/v1/canvas-refs/{path...}", "handleCanvasRefs", {Protect("read")}},
    {"GET", "/api/v1/types", "handleTypes", {Protect("read")}},
    {"GET", "/api/v1/types/{id}", "handleType", {Protect("read")}},
    {"PATCH", "/api/v1/types/{id}", "handlePatchType", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/types/{id}/docs", "handleTypeDocs", {Protect("read")}},
    {"GET", "/api/v1/types/{id}/templates", "handleTypeTemplates", {Protect("read")}},
    {"GET", "/api/v1/types/{id}/refs/{path...}", "handleTypeRefs", {Protect("read")}},
    {"POST", "/api/v1/types/{id}/fields/{key}", "handleRewriteTypeField", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/types/{id}/apply/{key}", "handleApplyTypeField", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/types/{id}/{path...}", "handleTypeDoc", {Protect("read")}},
    {"POST", "/api/v1/types/{id}/{path...}", "handleTypeDoc", {Protect("read")}},
  }, {
    {"handleTypes", OnEngine<&handleTypes>},
    {"handleType", OnEngine<&handleType>},
    {"handlePatchType", OnEngine<&handlePatchType>},
    {"handleTypeDocs", OnEngine<&handleTypeDocs>},
    {"handleTypeTemplates", OnEngine<&handleTypeTemplates>},
    {"handleTypeRefs", OnEngine<&handleTypeRefs>},
    {"handleRewriteTypeField", OnEngine<&handleRewriteTypeField>},
    {"handleApplyTypeField", OnEngine<&handleApplyTypeField>},
    {"handleTypeDoc", OnEngine<&handleTypeDoc>},
    {"handleCanvas", OnEngine<&handleCanvas>},
    {"handleCanvases", OnEngine<&handleCanvases>},
    {"handleCanvasRefs", OnEngine<&handleCanvasRefs>},
    {"handleAnalysis", OnEngine<&handleAnalysis>},
  }};
  return table;
}

}  // namespace zar::server::api::project
