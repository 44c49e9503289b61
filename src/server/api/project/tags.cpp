// The tag routes: list, create, recolour and delete tags, attach and detach them, and
// the tags of paths and the files of a tag.
#include "server/api/project/tags.h"

#include "app/engine.h"
#include "app/errors.h"
#include "app/tags/project_tags.h"
#include "base/strings.h"
#include "files/index/errors.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"
#include "tags/store.h"

namespace zar::server::api::project {

namespace {

struct CreateTagBody {
  std::string Name, Color;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &CreateTagBody::Name), json::Field("color", &CreateTagBody::Color));
  }
};

struct PatchTagBody {
  std::string Color;
  static constexpr auto JsonFields() { return json::Fields(json::Field("color", &PatchTagBody::Color)); }
};

struct PathsBody {
  std::vector<std::string> Paths;
  static constexpr auto JsonFields() { return json::Fields(json::Field("paths", &PathsBody::Paths)); }
};

void writeTagErr(net::ResponseWriter& w, const Error& err) {
  int status = 0;
  if (err.Is(tags::ErrNotFound)) {
    status = 404;
  } else if (err.Is(tags::ErrInvalidColor) || err.Is(tags::ErrInvalidName) || err.Is(files::ErrPathEscapes) ||
             err.Is(app::ErrTooManyPaths)) {
    status = 400;
  } else if (base::HasPrefix(err.Message(), "path not in project")) {
    status = 404;
  }
  if (status == 0) return writeErr(w, err);
  writeText(w, status, err.Message());
}

// Decodes a body where an empty one means the zero record; false when it was answered.
template <class T>
bool decodeOptionalBody(net::ResponseWriter& w, net::Request& r, T& out) {
  std::string body = readBodyPrefix(r, kJSONBodyCap);
  if (base::TrimSpace(body).empty()) return true;
  if (json::Decode(firstJSONValue(body), out)) return true;
  writeText(w, 400, "invalid json");
  return false;
}

}  // namespace

void handleTags(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto list = e.Tags().Tags(r.Context());
  if (!list) return writeTagErr(w, list.error());
  writeJSON(w, *list);
}

void handleTagsIndex(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto index = e.Tags().TagsIndex(r.Context());
  if (!index) return writeTagErr(w, index.error());
  writeJSON(w, *index);
}

void handleCreateTag(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  CreateTagBody b;
  if (!decodeOptionalBody(w, r, b)) return;
  auto tag = e.Tags().CreateTag(r.Context(), b.Name, b.Color);
  if (!tag) return writeTagErr(w, tag.error());
  writeJSON(w, *tag);
}

void handlePatchTag(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  PatchTagBody b;
  if (!decodeJSON(r, b)) return writeText(w, 400, "invalid json");
  auto tag = e.Tags().SetTagColor(r.Context(), r.PathValue("id"), b.Color);
  if (!tag) return writeTagErr(w, tag.error());
  writeJSON(w, *tag);
}

void handleDeleteTag(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  if (auto st = e.Tags().DeleteTag(r.Context(), r.PathValue("id")); !st) return writeTagErr(w, st.error());
  w.WriteHeader(204);
}

void handleTagFiles(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto c = e.Tags().TagCollection(r.Context(), r.PathValue("id"), volumeQueryIDs(r, "excludeVolumes"));
  if (!c) return writeTagErr(w, c.error());
  writeJSON(w, *c);
}

void handleTagPath(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto tag = e.Tags().TagPath(r.Context(), r.PathValue("path"), r.PathValue("id"));
  if (!tag) return writeTagErr(w, tag.error());
  writeJSON(w, *tag);
}

void handleUntagPath(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  if (auto st = e.Tags().UntagPath(r.Context(), r.PathValue("path"), r.PathValue("id")); !st) {
    return writeTagErr(w, st.error());
  }
  w.WriteHeader(204);
}

void handleTagsFor(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto list = e.Tags().TagsFor(r.Context(), r.PathValue("path"));
  if (!list) return writeTagErr(w, list.error());
  writeJSON(w, *list);
}

void handleTagsForPaths(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  PathsBody b;
  if (!decodeOptionalBody(w, r, b)) return;
  auto out = e.Tags().TagsForPaths(r.Context(), b.Paths);
  if (!out) return writeTagErr(w, out.error());
  writeJSON(w, *out);
}

const RowTable& TagsRoutes() {
  static const RowTable table{{
    {"GET", "/api/v1/tags", "handleTags", {Feature("tags"), Protect("read")}},
    {"GET", "/api/v1/tags/index", "handleTagsIndex", {Feature("tags"), Protect("read")}},
    {"POST", "/api/v1/tags", "handleCreateTag", {Feature("tags"), Protect("write"), Mutate()}},
    {"GET", "/api/v1/path-tags", "handleTagsFor", {Feature("tags"), Protect("read")}},
    {"GET", "/api/v1/path-tags/{path...}", "handleTagsFor", {Feature("tags"), Protect("read")}},
    {"POST", "/api/v1/path-tags", "handleTagsForPaths", {Feature("tags"), Protect("read")}},
    {"PATCH", "/api/v1/tags/{id}", "handlePatchTag", {Feature("tags"), Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/tags/{id}", "handleDeleteTag", {Feature("tags"), Protect("write"), Mutate()}},
    {"GET", "/api/v1/tags/{id}/files", "handleTagFiles", {Feature("tags"), Protect("read")}},
    {"PUT", "/api/v1/tags/{id}/paths", "handleTagPath", {Feature("tags"), Protect("write"), Mutate()}},
    {"PUT", "/api/v1/tags/{id}/paths/{path...}", "handleTagPath", {Feature("tags"), Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/tags/{id}/paths", "handleUntagPath", {Feature("tags"), Protect("write"), Mutate()}},
    {"DELETE", "/api/v1/tags/{id}/paths/{path...}", "handleUntagPath", {Feature("tags"), Protect("write"), Mutate()}},
  }, {
    {"handleTags", OnEngine<&handleTags>},
    {"handleTagsIndex", OnEngine<&handleTagsIndex>},
    {"handleCreateTag", OnEngine<&handleCreateTag>},
    {"handlePatchTag", OnEngine<&handlePatchTag>},
    {"handleDeleteTag", OnEngine<&handleDeleteTag>},
    {"handleTagFiles", OnEngine<&handleTagFiles>},
    {"handleTagPath", OnEngine<&handleTagPath>},
    {"handleUntagPath", OnEngine<&handleUntagPath>},
    {"handleTagsFor", OnEngine<&handleTagsFor>},
    {"handleTagsForPaths", OnEngine<&handleTagsForPaths>},
  }};
  return table;
}

}  // namespace zar::server::api::project
