#include "server/api/executable/executable_problem.h"

#include <string>

#include "base/json.h"
#include "files/index/errors.h"
#include "server/respond.h"

namespace zar::server::api::executable {

namespace ex = zar::executable;

int executableProblemStatus(std::string_view code) {
  if (code == ex::kProblemOverwrite || code == ex::kProblemStaleSource || code == ex::kProblemStaleArtifacts) {
    return 409;
  }
  if (code == ex::kProblemExecutionDisabled) return 403;
  return 422;
}

void writeExecutableProblem(net::ResponseWriter& w, const ex::Problem& p) {
  auto body = json::Encode(p);
  w.Headers().Set("Content-Type", "application/problem+json; charset=utf-8");
  w.WriteHeader(executableProblemStatus(p.Code));
  if (body) (void)w.Write(*body + "\n");
}

void writeExecutableErr(net::ResponseWriter& w, const Error& err) {
  if (const ex::Problem* p = err.As<ex::Problem>()) return writeExecutableProblem(w, *p);
  if (err.Is(files::ErrDestinationExists)) {
    return writeExecutableProblem(w, ex::NewProblem(ex::kProblemOverwrite, "Destination exists", err.Message()));
  }
  if (err.Is(files::ErrNotFound) || err.Is(files::ErrIsDirectory)) return net::HttpError(w, err.Message(), 404);
  if (err.Is(files::ErrPathEscapes) || err.Is(files::ErrReservedPath) || err.Is(files::ErrProjectRoot)) {
    return net::HttpError(w, err.Message(), 400);
  }
  writeErr(w, err);
}

}  // namespace zar::server::api::executable
