// How the executable routes answer a failure: a Problem of the executable previews as
// application/problem+json under the status its code maps to, a taken destination as
// the "overwrite" problem, missing files and refused paths as plain text, and anything
// else through the server's writeErr. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "executable/manifest.h"
#include "net/http.h"

namespace zar::server::api::executable {

// 409 for "overwrite", "stale-source" and "stale-artifacts", 403 for
// "execution-disabled", 422 for every other code.
int executableProblemStatus(std::string_view code);

// "application/problem+json; charset=utf-8", the code's status and the problem's
// members (type, title, detail, code, sourceRevision; the empty ones but title and code
// left out) with a line feed.
void writeExecutableProblem(net::ResponseWriter& w, const zar::executable::Problem& p);

// A Problem (or an error wrapping one) as above; "destination already exists" as the
// 409 "overwrite" problem "Destination exists" with the error's text, cut to 512 code
// points, as its detail; "file not found" and "is a directory" 404 and the refused paths
// ("path escapes project root", "path is reserved by zar", "the project root itself
// cannot be changed") 400, both plain text; else writeErr. No error writes nothing.
void writeExecutableErr(net::ResponseWriter& w, const Error& err);

}  // namespace zar::server::api::executable
