// Package-private `zar executable`: the non-interactive half of executable previews,
// what the preview machinery can do here (status), the inspection record of a packaged
// program (inspect), one entry extracted into the project (extract) and a server-drawn
// poster written to a new host file (poster). The subcommand word is checked before a
// project is looked for; the rest of the words once the project is open. The engine is
// closed on every way out.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "executable/manifest.h"

namespace zar::app {
class Engine;
}

namespace zar::cli {

struct Invocation;

struct ExecutableExtractArgs {
  std::string Path;
  std::string Entry;
  std::string As;
  std::string Dest;
};

struct ExecutablePosterArgs {
  std::string Path;
  std::string Entry;
  std::string Profile;
  std::string Out;
};

int cmdExecutable(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runExecutable(const Invocation& inv);

// The words after `extract` and `poster`; any mistake is the subcommand's usage text.
Result<ExecutableExtractArgs> parseExecutableExtract(std::span<const std::string> args);
Result<ExecutablePosterArgs> parseExecutablePoster(std::span<const std::string> args);
// 0 when nothing stands at the project path (relative to the project folder, whatever
// volume it names); otherwise the reason is printed and 1 returned.
int refuseProjectDest(std::ostream& err, app::Engine& eng, std::string_view path);
// 0 when nothing stands at the host path; otherwise the reason is printed and 1 returned.
int refuseHostDest(std::ostream& err, const std::string& path);
// Creates path (0644, never replacing a file) with data; a failed write leaves no file.
Status writeHostFileExclusive(const std::string& path, std::string_view data);
void writeExecutableStatus(std::ostream& out, const executable::Status& s);
void writeExecutableInspect(std::ostream& out, const executable::Manifest& m);

}  // namespace zar::cli
