// The agent, llms and meta routes: assembling, saving, previewing and applying agent
// work packages, the llms.txt guide in its two sizes, and `.meta` sidecars (one
// target's sidecar and the index of what sidecars reference).
#include "server/api/project/agent.h"

#include "app/agent/work_packages.h"
#include "app/engine.h"
#include "app/llms/project_llms.h"
#include "app/meta/project_meta.h"
#include "files/index/errors.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::project {

namespace {

struct SaveBody {
  std::string Folder, Recipe, Question, PromptDigest;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("folder", &SaveBody::Folder), Field("recipe", &SaveBody::Recipe),
                        Field("question", &SaveBody::Question), Field("promptDigest", &SaveBody::PromptDigest));
  }
};

struct workPackagePasteBody {
  std::string Folder, Recipe, Question, Dest, Paste;
  static constexpr auto JsonFields() {
    using json::Field;
    using B = workPackagePasteBody;
    return json::Fields(Field("folder", &B::Folder), Field("recipe", &B::Recipe), Field("question", &B::Question),
                        Field("dest", &B::Dest), Field("paste", &B::Paste));
  }
};

std::string recipeOrNaive(std::string recipe) { return recipe.empty() ? "naive" : recipe; }

// Reads the paste body; false when the request was answered.
bool decodePasteBody(net::ResponseWriter& w, net::Request& r, workPackagePasteBody& b) {
  if (auto st = decodeFirstValue(readBodyPrefix(r, kJSONBodyCap), b); !st) {
    writeText(w, 400, st.error().Message());
    return false;
  }
  if (b.Folder.empty() || b.Paste.empty()) {
    writeText(w, 400, "folder and paste required");
    return false;
  }
  b.Recipe = recipeOrNaive(std::move(b.Recipe));
  return true;
}

// A reply the preview refused is the operator's to correct, not a server fault.
void writePasteErr(net::ResponseWriter& w, const Error& err) {
  if (err.As<app::WorkPackageRefusal>()) return writeText(w, 422, err.Message());
  writeErr(w, err);
}

void writeLlms(app::Engine& e, net::ResponseWriter& w, net::Request& r, bool full) {
  auto text = e.Llms().LlmsTxt(r.Context(), full);
  if (!text) return writeErr(w, text.error());
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("Cache-Control", "private, no-cache");
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(*text);
}

}  // namespace

void handleAgentWorkPackage(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const net::QueryValues& q = r.Query();
  std::string folder = q.Get("folder");
  if (folder.empty()) return writeText(w, 400, "folder required");
  auto pkg = e.Agent().AssembleWorkPackage(r.Context(), folder, recipeOrNaive(q.Get("recipe")), q.Get("question"));
  if (!pkg) return writeErr(w, pkg.error());
  writeJSON(w, *pkg);
}

void handleAgentWorkPackageSave(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  SaveBody b;
  if (!decodeJSON(r, b)) return writeText(w, 400, "invalid json");
  if (b.Folder.empty()) return writeText(w, 400, "folder required");
  auto saved =
      e.Agent().SaveWorkPackage(r.Context(), b.Folder, recipeOrNaive(std::move(b.Recipe)), b.Question, b.PromptDigest);
  if (!saved) return writeFSErr(w, saved.error());
  writeJSON(w, *saved);
}

void handleAgentWorkPackagePreview(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  workPackagePasteBody b;
  if (!decodePasteBody(w, r, b)) return;
  auto preview = e.Agent().PreviewWorkPackagePaste(r.Context(), b.Folder, b.Recipe, b.Dest, b.Paste);
  if (!preview) return writePasteErr(w, preview.error());
  writeJSON(w, *preview);
}

void handleAgentWorkPackageApply(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  workPackagePasteBody b;
  if (!decodePasteBody(w, r, b)) return;
  auto applied = e.Agent().ApplyWorkPackagePaste(r.Context(), b.Folder, b.Recipe, b.Dest, b.Paste);
  if (!applied) return writePasteErr(w, applied.error());
  writeJSON(w, *applied);
}

void handleLlms(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) { writeLlms(e, w, r, false); }

void handleLlmsFull(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) { writeLlms(e, w, r, true); }

void handleMetaIndex(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto snapshot = e.Meta().MetaIndex(r.Context());
  if (!snapshot) return writeErr(w, snapshot.error());
  writeJSON(w, *snapshot);
}

void handleMetaFor(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto meta = e.Meta().MetaFor(r.Context(), r.PathValue("path"));
  if (!meta) {
    const Error& err = meta.error();
    if (err.Is(files::ErrPathEscapes)) return writeText(w, 400, err.Message());
    if (err.Is(files::ErrNotFound)) return writeText(w, 404, err.Message());
    return writeErr(w, err);
  }
  writeJSON(w, *meta);
}

const RowTable& AgentRoutes() {
  static const RowTable table{{
    {"GET", "/llms.txt", "handleLlms", {Protect("read")}},
    {"GET", "/llms-full.txt", "handleLlmsFull", {Protect("read")}},
    {"GET", "/api/v1/llms.txt", "handleLlms", {Protect("read")}},
    {"GET", "/api/v1/agent/work-package", "handleAgentWorkPackage", {Protect("read")}},
    {"POST", "/api/v1/agent/work-package/save", "handleAgentWorkPackageSave", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/agent/work-package/preview", "handleAgentWorkPackagePreview", {Protect("write"), Mutate()}},
    {"POST", "/api/v1/agent/work-package/apply", "handleAgentWorkPackageApply", {Protect("write"), Mutate()}},
    {"GET", "/api/v1/meta/index", "handleMetaIndex", {Protect("read")}},
    {"GET", "/api/v1/meta/for/{path...}", "handleMetaFor", {Protect("read")}},
  }, {
    {"handleAgentWorkPackage", OnEngine<&handleAgentWorkPackage>},
    {"handleAgentWorkPackageSave", OnEngine<&handleAgentWorkPackageSave>},
    {"handleAgentWorkPackagePreview", OnEngine<&handleAgentWorkPackagePreview>},
    {"handleAgentWorkPackageApply", OnEngine<&handleAgentWorkPackageApply>},
    {"handleLlms", OnEngine<&handleLlms>},
    {"handleLlmsFull", OnEngine<&handleLlmsFull>},
    {"handleMetaIndex", OnEngine<&handleMetaIndex>},
    {"handleMetaFor", OnEngine<&handleMetaFor>},
  }};
  return table;
}

}  // namespace zar::server::api::project
