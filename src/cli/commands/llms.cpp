#include "cli/commands/llms.h"

#include <ostream>

#include "app/engine.h"
#include "app/llms/project_llms.h"
#include "base/context.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/flags.h"

namespace zar::cli {

int cmdLlms(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool full = false;
  auto no_words = [](const std::string&) -> Status { return Fail("usage: zar llms [--full]"); };
  if (auto read = Flags().Switch("--full", full).Words(no_words).Read(args); !read) {
    err << "zar: " << read.error().Message() << "\n";
    return 2;
  }
  auto opened = openEngine(err, root, true);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  auto text = eng->Llms().LlmsTxt(base::Context::Background(), full);
  if (!text) {
    err << "zar: " << text.error().Message() << "\n";
    return 1;
  }
  out << *text;
  if (!text->empty() && text->back() != '\n') out << "\n";
  return 0;
}

int runLlms(const Invocation& inv) { return cmdLlms(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
