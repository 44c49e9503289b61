#include "cli/commands/live.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string_view>

#include "app/engine.h"
#include "app/site/project_site.h"
#include "app/watch/watch_task.h"
#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/commands/play.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "server/live/live.h"
#include "site/slots.h"
#include "site/snapshots.h"

namespace zar::cli {
namespace {

// The rendered page as `live --json` prints it: exactly these four members.
struct livePage {
  std::string ContentType;
  std::string HTML;
  bool NoIndex = false;
  int Status = 0;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("contentType", &livePage::ContentType), Field("html", &livePage::HTML),
                        Field("noIndex", &livePage::NoIndex), Field("status", &livePage::Status));
  }
};

int renderPage(std::ostream& out, std::ostream& err, app::Engine& eng, const liveArgs& p) {
  app::LiveRequest req;
  req.Tree = p.tree;
  req.Path = p.path;
  req.Prefix = p.prefix;
  req.AsOf = p.asOf;
  req.Snapshot = p.snapshot;
  site::LiveAnswer answer = eng.Site().Live(req);
  const site::LiveResult& r = answer.result;
  if (answer.err && r.HTML.empty()) {
    err << "zar: " << answer.err->Message() << "\n";
    return 1;
  }
  // An error page still answers the request: with --json its status says what happened.
  if (p.json) return writeJSON(out, err, livePage{r.ContentType, r.HTML, r.NoIndex, r.Status});
  // An asset path names a file and carries no HTML: nothing is printed.
  out << r.HTML;
  return answer.err && r.Status >= 400 ? 1 : 0;
}

int saveSnapshot(std::ostream& out, std::ostream& err, app::Engine& eng, const liveArgs& p) {
  auto snap = eng.Site().SnapshotSite(p.tree);
  if (!snap) {
    err << "zar: " << snap.error().Message() << "\n";
    return 1;
  }
  if (p.json) return writeJSON(out, err, *snap);
  out << snap->ID << "\n";
  return 0;
}

int listSnapshots(std::ostream& out, std::ostream& err, app::Engine& eng, const liveArgs& p) {
  auto snaps = site::ListSnapshots(eng.Root, p.tree);
  if (!snaps) {
    err << "zar: " << snaps.error().Message() << "\n";
    return 1;
  }
  if (p.json) return writeJSON(out, err, *snaps);
  for (const site::Snapshot& s : *snaps) out << s.ID << "\t" << base::FormatRfc3339(s.WrittenAt) << "\n";
  return 0;
}

}  // namespace

Result<liveArgs> parseLive(std::span<const std::string> args) {
  liveArgs p;
  // An action word after --listen is ignored; a second action word before it is refused.
  auto word = [&p](const std::string& w) -> Status {
    if (w == "snapshot" || w == "snapshots") {
      if (p.action.empty()) {
        p.action = w;
      } else if (p.action != "listen") {
        return Fail("live takes one action");
      }
      return {};
    }
    if (!p.tree.empty()) return Fail("live takes at most one tree");
    p.tree = w;
    return {};
  };
  Flags flags;
  addListenFlags(flags, p.host, p.port, p.allowRemote)
      .Switch("--listen", [&p] { p.action = "listen"; })
      .Switch("--json", p.json)
      .Value("--path", p.path)
      .Value("--prefix", p.prefix)
      .Value("--asof",
             [&p](std::string_view v) -> Status {
               std::optional<base::Time> when = site::ParseAsOf(v);
               if (!when) return Fail("invalid --asof");
               p.asOf = *when;
               return {};
             })
      .Value("--snapshot", p.snapshot)
      .Words(word)
      .StopAtDashes();
  auto rest = ZAR_TRY(flags.Read(args));
  // Unlike compile and play, a tree given before "--" is kept.
  if (!rest.empty() && p.tree.empty()) p.tree = rest[0];
  return p;
}

int cmdLive(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  auto p = parseLive(args);
  if (!p) return failWith(err, p.error(), 2);
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  if (p->action == "snapshot") return saveSnapshot(out, err, *eng, *p);
  if (p->action == "snapshots") return listSnapshots(out, err, *eng, *p);
  if (p->action != "listen") return renderPage(out, err, *eng, *p);
  server::LiveOptions o;
  o.Tree = p->tree;
  o.Prefix = p->prefix;
  o.Host = p->host;
  o.Port = static_cast<int>(p->port);
  o.AllowRemote = p->allowRemote;
  o.Stderr = &err;
  o.Tasks = {std::make_shared<app::WatchTask>(eng->Watch())};
  if (Status st = server::ListenAndLive(base::Context::Background(), *eng, o); !st) {
    err << "zar: " << st.error().Message() << "\n";
    return 1;
  }
  return 0;
}

int runLive(const Invocation& inv) { return cmdLive(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
