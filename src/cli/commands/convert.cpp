#include "cli/commands/convert.h"

#include <charconv>
#include <ostream>
#include <string_view>
#include <utility>

#include "app/engine.h"
#include "app/convert/project_convert.h"
#include "base/context.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/not_found.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/format.h"
#include "cli/output.h"

namespace zar::cli {
namespace {

// A given number: signed decimal that fits 64 bits and is at least 1. 0 stays free to
// mean "not given" on the way to the engine.
Result<int64_t> countValue(std::string_view text, std::string_view flag) {
  std::string_view digits = text;
  // from_chars takes no plus sign; the number is read as signed, so "+5" is 5.
  if (base::HasPrefix(digits, "+")) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 1) {
    return Fail(Errorf("invalid %s", flag));
  }
  return n;
}

// The checked number of flag into value.
std::function<Status(std::string_view)> count(std::string_view flag, int64_t& value) {
  return [flag, &value](std::string_view text) -> Status {
    value = ZAR_TRY(countValue(text, flag));
    return {};
  };
}

}  // namespace

Result<convertArgs> parseConvert(std::span<const std::string> args) {
  convertArgs p;
  auto rest = ZAR_TRY(Flags()
                          .Switch("--targets", p.targets)
                          .Switch("--json", p.json)
                          .Value("--max-edge", count("--max-edge", p.maxEdge))
                          .Value("--page", count("--page", p.page))
                          .Value("--dpi", count("--dpi", p.dpi))
                          .Words(p.positional)
                          .StopAtDashes()
                          .Read(args));
  // After "--" every word is positional, also one that begins with "-".
  p.positional.insert(p.positional.end(), rest.begin(), rest.end());
  return p;
}

int cmdConvert(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  auto p = parseConvert(args);
  if (!p) return failWith(err, p.error(), 2);
  if (p->targets && p->positional.size() != 1) {
    err << "zar: usage: zar convert --targets SRC\n";
    return 2;
  }
  if (!p->targets && p->positional.size() != 2) {
    err << "zar: usage: zar convert SRC DEST\n";
    return 2;
  }
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  const base::Context ctx = base::Context::Background();
  const std::string& src = p->positional[0];
  if (p->targets) {
    // The numeric flags are accepted with --targets and play no part in a listing.
    auto targets = eng->Convert().ConvertTargets(ctx, src);
    if (!targets) {
      err << "zar: " << namedNotFound(*eng, targets.error(), {&src, 1}).Message() << "\n";
      return 1;
    }
    if (p->json) return writeJSON(out, err, *targets);
    writeConvertTargets(out, src, *targets);
    return 0;
  }
  auto r = eng->Convert().Convert(ctx, src, p->positional[1], p->maxEdge, p->page, p->dpi);
  if (!r) {
    err << "zar: " << namedNotFound(*eng, r.error(), {&src, 1}).Message() << "\n";
    return 1;
  }
  if (p->json) return writeJSON(out, err, *r);
  writeConvert(out, err, *r);
  return 0;
}

int runConvert(const Invocation& inv) { return cmdConvert(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
