// Package-private `zar init`: makes the working directory a project, asking for the
// first server settings and an administrator password when a person is at the
// console (defaults otherwise). Never opens the engine. One run per call; the
// functions keep no state between calls.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/prompt.h"
#include "project/init.h"

namespace zar::cli {

struct Invocation;

// The command: prompts and complaints on err, answers from in_fd, the success line on
// out. 0 on success, 1 after printing the failure.
int cmdInit(std::ostream& out, std::ostream& err, int in_fd);
// The dispatch entry; init works on the working directory only: neither --root nor
// its words reach it.
int runInit(const Invocation& inv);
// The project files of InitWith, then the built-in document types the project lacks;
// the failure of the first step that fails.
project::InitResult initProject(const std::string& folder, const project::InitOptions& opts);
// The defaults for dir, passed through the prompts when dir has no config.toml yet
// and in_fd is a console.
Result<project::InitOptions> maybePromptInitOptions(std::ostream& out, const std::string& dir, int in_fd);
// The five prompts in order, starting from defaults.
Result<project::InitOptions> promptInitOptions(LineReader& in, std::ostream& out, project::InitOptions defaults);
// One prompt "label [default]: "; the trimmed answer, empty to keep the default.
// After the end of input (*eof) it returns "" without printing.
Result<std::string> promptInitLine(LineReader& in, std::ostream& out, bool& eof, std::string_view label,
                                   std::string_view shown);
// One yes/no prompt, asked again until the answer is accepted, empty or the last.
Result<bool> promptInitBool(LineReader& in, std::ostream& out, bool& eof, std::string_view label, bool value);
// The value of a yes/no answer, or nothing when the text is not one.
std::optional<bool> parseInitBool(std::string_view text);
// Offers the first administrator account when root has no users.json.
Status maybeInitAdminPassword(std::ostream& out, const std::string& root, int in_fd);
// The administrator password typed at the console; "" without a console.
Result<std::string> promptInitAdminPassword(std::ostream& out, int in_fd);

}  // namespace zar::cli
