#include "server/api/webcollections/grab.h"

#include <string>

#include "app/engine.h"
#include "app/errors.h"
#include "app/zizozaz/project_zizozaz.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::webcollections {

namespace {

using project::writeText;

constexpr size_t kDefinitionBodyCap = 1048576;
constexpr size_t kOriginBodyCap = 16384;
constexpr std::string_view kNotFound = "404 page not found";

// The objects the handlers build, members in name order.
struct collectionsReply {
  std::vector<app::ZizozazCollection> Collections;
  static constexpr auto JsonFields() { return json::Fields(json::Field("collections", &collectionsReply::Collections)); }
};
struct validateReply {
  std::string Name;
  std::string Schema;
  int Sources = 0;
  bool Valid = true;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &validateReply::Name), json::Field("schema", &validateReply::Schema),
                        json::Field("sources", &validateReply::Sources), json::Field("valid", &validateReply::Valid));
  }
};
struct removedReply {
  std::string CollectionID;
  bool Removed = true;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("collectionId", &removedReply::CollectionID),
                        json::Field("removed", &removedReply::Removed));
  }
};
struct canceledReply {
  bool Canceled = true;
  std::string ID;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("canceled", &canceledReply::Canceled), json::Field("id", &canceledReply::ID));
  }
};
struct runsReply {
  std::vector<zizozaz::RunResult> Runs;
  static constexpr auto JsonFields() { return json::Fields(json::Field("runs", &runsReply::Runs)); }
};

template <class T>
void writeAccepted(net::ResponseWriter& w, const T& v) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(202);
  writeJSON(w, v);
}

// The confirmed origins of a run body: an object whose one member is a non-empty
// array of texts.
std::optional<std::vector<std::string>> confirmedOrigins(std::string_view body) {
  auto v = json::Parse(project::firstJSONValue(body));
  if (!v || !v->IsObject() || v->Members().size() != 1) return std::nullopt;
  const auto& [name, list] = v->Members().front();
  if (!base::EqualFoldAscii(name, "origins") || !list.IsArray() || list.Elements().empty()) return std::nullopt;
  std::vector<std::string> origins;
  for (const json::Value& o : list.Elements()) {
    if (!o.IsString()) return std::nullopt;
    origins.push_back(o.AsString());
  }
  return origins;
}

void answerSchedule(net::ResponseWriter& w, const Result<zizozaz::ScheduleState>& s) {
  if (!s) {
    if (s.error().Is(app::ErrZizozazNoSchedule)) return writeText(w, 404, kNotFound);
    return writeText(w, 400, s.error().Message());
  }
  writeJSON(w, *s);
}

}  // namespace

void handleGrabCollections(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  auto list = e.Zizozaz().ZizozazCollections();
  if (!list) return writeText(w, 500, list.error().Message());
  writeJSON(w, collectionsReply{std::move(*list)});
}

void handleGrabValidate(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto body = project::readBodyCapped(r, kDefinitionBodyCap);
  if (!body) return writeText(w, 413, "definition body exceeds 1 MiB");
  auto def = e.Zizozaz().ZizozazValidateBytes(*body);
  if (!def) return writeText(w, 400, def.error().Message());
  writeJSON(w, validateReply{def->Name, def->Schema, static_cast<int>(def->Sources.size())});
}

void handleGrabSave(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto body = project::readBodyCapped(r, kDefinitionBodyCap);
  if (!body) return writeText(w, 413, "definition body exceeds 1 MiB");
  auto saved = e.Zizozaz().ZizozazSave(r.PathValue("id"), *body);
  if (!saved) return writeText(w, 400, saved.error().Message());
  writeJSON(w, *saved);
}

void handleGrabRun(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto body = project::readBodyCapped(r, kOriginBodyCap);
  if (!body) return writeText(w, 413, "origin confirmation exceeds 16 KiB");
  auto origins = confirmedOrigins(*body);
  if (!origins) return writeText(w, 400, "run requires the confirmed source origin list");
  const std::string path = std::string(app::kZizozazCollectionsDir) + "/" + r.PathValue("id") + ".zizozaz";
  // The run belongs to no request: it goes on after the reply, until it ends, is
  // cancelled or the engine closes.
  auto started = e.Zizozaz().ZizozazStartRunConfirmed(base::Context::Background(), path, *origins);
  if (!started) return writeText(w, started.error().Is(app::ErrZizozazRunning) ? 409 : 400, started.error().Message());
  writeAccepted(w, *started);
}

void handleGrabScheduleEnable(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  answerSchedule(w, e.Zizozaz().ZizozazEnableSchedule(r.PathValue("id")));
}

void handleGrabSchedulePause(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  answerSchedule(w, e.Zizozaz().ZizozazPauseSchedule(r.PathValue("id")));
}

void handleGrabScheduleResume(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  answerSchedule(w, e.Zizozaz().ZizozazResumeSchedule(r.PathValue("id")));
}

void handleGrabScheduleRemove(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  if (Status st = e.Zizozaz().ZizozazRemoveSchedule(id); !st) return writeText(w, 400, st.error().Message());
  writeJSON(w, removedReply{id});
}

void handleGrabRuns(Server&, app::Engine& e, net::ResponseWriter& w, net::Request&) {
  auto runs = e.Zizozaz().ZizozazRuns();
  if (!runs) return writeText(w, 500, runs.error().Message());
  writeJSON(w, runsReply{std::move(*runs)});
}

void handleGrabRunGet(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto run = e.Zizozaz().ZizozazRunStatus(r.PathValue("id"));
  if (!run) {
    if (run.error().Is(base::ErrNotExist)) return writeText(w, 404, kNotFound);
    return writeText(w, 400, run.error().Message());
  }
  writeJSON(w, *run);
}

void handleGrabRunCancel(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  if (Status st = e.Zizozaz().ZizozazCancelRun(id); !st) return writeText(w, 409, st.error().Message());
  writeAccepted(w, canceledReply{true, id});
}

const std::vector<Binding>& GrabHandlers() {
  static const std::vector<Binding> handlers = {
      {"handleGrabCollections", project::OnEngine<&handleGrabCollections>},
      {"handleGrabValidate", project::OnEngine<&handleGrabValidate>},
      {"handleGrabSave", project::OnEngine<&handleGrabSave>},
      {"handleGrabRun", project::OnEngine<&handleGrabRun>},
      {"handleGrabScheduleEnable", project::OnEngine<&handleGrabScheduleEnable>},
      {"handleGrabSchedulePause", project::OnEngine<&handleGrabSchedulePause>},
      {"handleGrabScheduleResume", project::OnEngine<&handleGrabScheduleResume>},
      {"handleGrabScheduleRemove", project::OnEngine<&handleGrabScheduleRemove>},
      {"handleGrabRuns", project::OnEngine<&handleGrabRuns>},
      {"handleGrabRunGet", project::OnEngine<&handleGrabRunGet>},
      {"handleGrabRunCancel", project::OnEngine<&handleGrabRunCancel>},
  };
  return handlers;
}

}  // namespace zar::server::api::webcollections
