// Package issues and problems. A PackageIssue is the coded refusal every plugin check
// returns inside an Error; a Problem is the JSON record ("zar.plugin.problem/v1") a
// refusal becomes when it leaves the program. Both constructors are pure functions over
// a read-only table and safe to call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zar::plugincontract {

// A refusal: a dotted code beginning "plugin." and a free detail (may be empty).
// Returned inside an Error (see IssueError); callers find it with err.As<PackageIssue>()
// and never parse the error text for the code.
struct PackageIssue {
  std::string Code;
  std::string Detail;

  // "code: detail"; the separator is written even when the detail is empty.
  std::string Message() const { return Code + ": " + Detail; }
};

// The issue as an error value.
Error IssueError(std::string code, std::string detail);
// `return FailIssue(code, detail);` from a Result-returning check.
inline std::unexpected<Error> FailIssue(std::string code, std::string detail) {
  return Fail(IssueError(std::move(code), std::move(detail)));
}

// A failure that is the host's own, never the package's (a module of the program that
// cannot be loaded): the checks that turn every other error met while checking a
// package into a package issue pass one carrying it on untouched, so it becomes
// "plugin.internal" and the publisher is not told to mend what is sound.
struct HostFault {
  std::string Cause;
  std::string Message() const { return Cause; }
};

inline constexpr std::string_view kProblemSchema = "zar.plugin.problem/v1";

// A problem answer. Only NewProblem builds one, so detail is never empty.
struct Problem {
  std::string Schema;
  std::string Code;
  std::string Title;
  std::string Detail;
  bool Retryable = false;
  // Per-field remarks of other writers; nothing here fills it.
  std::map<std::string, std::string> Fields;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schema", &Problem::Schema), json::Field("code", &Problem::Code),
                        json::Field("title", &Problem::Title), json::Field("detail", &Problem::Detail),
                        json::Field("retryable", &Problem::Retryable),
                        json::Field("fields", &Problem::Fields, json::OmitEmpty));
  }
};

// The problem of a code and a detail: the code trimmed ("plugin.internal" when blank),
// the code's fixed title, and the detail redacted and bounded, the title when empty.
Problem NewProblem(std::string_view code, std::string_view detail);

// The problem an error (null: none) stands for: its first PackageIssue along the
// wrapping chain, else its first BrowserBridgeIssue (bridge/issue.h), else
// "plugin.internal" with "internal error". The texts of the wrapping errors never reach
// the problem.
Problem ProblemFromError(const Error* err);

// The fixed title of a code (exact match), or "Plugin operation failed".
std::string_view ProblemTitle(std::string_view code);

// text without white space at either end and at most limit code points (an invalid
// byte counts as one); when cut, the kept part is re-encoded with U+FFFD for invalid
// bytes. A limit of zero or less gives "".
std::string BoundText(std::string_view text, int limit);

}  // namespace zar::plugincontract
