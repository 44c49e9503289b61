// The conversion routes: one project file converted into a new file of another
// format, and the formats a file converts to. Both sit behind the convert feature
// switch, checked by the route's guards before the handler runs.
#include "server/api/project/convert.h"

#include "app/convert/project_convert.h"
#include "app/engine.h"
#include "convert/formats.h"
#include "server/api/project/conventions.h"
#include "server/respond.h"

namespace zar::server::api::project {

namespace {

struct convertRequest {
  std::string Src;
  std::string Dest;
  int64_t MaxEdge = 0;
  int64_t Page = 0;
  int64_t DPI = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("src", &convertRequest::Src), Field("dest", &convertRequest::Dest),
                        Field("maxEdge", &convertRequest::MaxEdge), Field("page", &convertRequest::Page),
                        Field("dpi", &convertRequest::DPI));
  }
};

}  // namespace

void writeConvertErr(net::ResponseWriter& w, const Error& err) {
  if (err.Is(convert::ErrNoRoute) || err.Is(convert::ErrUnknownFormat) || err.Is(convert::ErrSameFormat)) {
    return writeText(w, 400, err.Message());
  }
  if (err.Is(convert::ErrNothingToConvert)) return writeText(w, 422, err.Message());
  // The runner, not the file, failed: the same request may well succeed later.
  if (app::IsJobTimeout(err)) return writeText(w, 504, err.Message());
  if (app::IsJobUnavailable(err)) return writeText(w, 503, err.Message());
  writeFSErr(w, err);
}

void handleConvert(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  convertRequest body;
  if (!decodeJSON(r, body)) return writeText(w, 400, "invalid json");
  if (body.Src.empty() || body.Dest.empty()) return writeText(w, 400, "src and dest required");
  auto out = e.Convert().Convert(r.Context(), body.Src, body.Dest, body.MaxEdge, body.Page, body.DPI);
  if (!out) return writeConvertErr(w, out.error());
  writeJSON(w, *out);
}

void handleConvertTargets(Server&, app::Engine& e, net::ResponseWriter& w, net::Request& r) {
  auto out = e.Convert().ConvertTargets(r.Context(), r.PathValue("path"));
  if (!out) return writeConvertErr(w, out.error());
  writeJSON(w, *out);
}

const RowTable& ConvertRoutes() {
  static const RowTable table{{
    {"POST", "/api/v1/convert", "handleConvert", {Feature("convert"), Protect("write"), Mutate()}},
    {"GET", "/api/v1/convert-targets/{path...}", "handleConvertTargets", {Feature("convert"), Protect("read")}},
  }, {
    {"handleConvert", OnEngine<&handleConvert>},
    {"handleConvertTargets", OnEngine<&handleConvertTargets>},
  }};
  return table;
}

}  // namespace zar::server::api::project
