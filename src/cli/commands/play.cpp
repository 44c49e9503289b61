#include "cli/commands/play.h"

#include <charconv>
#include <limits>
#include <ostream>

#include "app/engine.h"
#include "base/context.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "server/player/play.h"

namespace zar::cli {

Result<int64_t> portValue(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Beyond the port range a bind fails anyway; refusing it here keeps the int cast safe.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 ||
      n > std::numeric_limits<int>::max()) {
    return Fail("invalid --port");
  }
  return n;
}

Flags& addListenFlags(Flags& flags, std::string& host, int64_t& port, bool& allow_remote) {
  return flags.Value("--host", host)
      .Value("--port",
             [&port](std::string_view v) -> Status {
               port = ZAR_TRY(portValue(v));
               return {};
             })
      .Switch("--allow-remote", allow_remote);
}

Result<playArgs> parsePlay(std::span<const std::string> args) {
  playArgs p;
  auto tree = [&p](const std::string& w) -> Status {
    if (!p.tree.empty()) return Fail("play takes at most one tree");
    p.tree = w;
    return {};
  };
  Flags flags;
  addListenFlags(flags, p.host, p.port, p.allowRemote).Words(tree).StopAtDashes();
  auto rest = ZAR_TRY(flags.Read(args));
  // The word after "--" names the tree whatever it looks like, and words after it are ignored.
  if (!rest.empty()) p.tree = rest[0];
  return p;
}

int cmdPlay(std::ostream& err, const std::string& root, std::span<const std::string> args) {
  auto p = parsePlay(args);
  if (!p) return failWith(err, p.error(), 2);
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  server::PlayOptions o;
  o.Tree = p->tree;
  o.Host = p->host;
  o.Port = static_cast<int>(p->port);
  o.AllowRemote = p->allowRemote;
  o.Stderr = &err;
  if (Status st = server::ListenAndPlay(base::Context::Background(), *eng, o); !st) {
    err << "zar: " << st.error().Message() << "\n";
    return 1;
  }
  return 0;
}

int runPlay(const Invocation& inv) { return cmdPlay(inv.err, inv.root, inv.args); }

}  // namespace zar::cli
