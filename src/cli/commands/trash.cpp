#include "cli/commands/trash.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <utility>

#include "app/engine.h"
#include "app/save/project_saves.h"
#include "app/trash/project_trash.h"
#include "base/context.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/commands/not_found.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/format.h"
#include "cli/output.h"
#include "files/index/paths.h"
#include "platform/signals.h"

namespace zar::cli {

namespace {

constexpr std::string_view kPurgeUsage = "zar: usage: zar trash purge ID... | zar trash purge --all\n";
constexpr std::string_view kRestoreUsage = "zar: usage: zar trash restore ID...\n";
constexpr std::string_view kListUsage = "zar: usage: zar trash list [PATH] [--json]\n";

}  // namespace

void writeTrash(std::ostream& w, const std::vector<trash::Item>& items) {
  if (items.empty()) {
    w << "Trash is empty.\n";
    return;
  }
  auto row = [&w](std::string_view id, std::string_view kind, std::string_view why, std::string_view size,
                  std::string_view original) {
    w << padRight(id, 16) << "  " << padRight(kind, 4) << "  " << padRight(why, 10) << "  " << padLeft(size, 10) << "  "
      << original << "\n";
  };
  row("ID", "KIND", "WHY", "SIZE", "ORIGINAL");
  for (const trash::Item& it : items) row(it.ID, it.Kind, it.Reason, humanBytes(it.Size), it.Original);
}

Status purgeEach(app::Engine& engine, std::ostream& out, const std::vector<std::string>& ids,
                 const base::Context& ctx) {
  for (const std::string& id : ids) {
    if (auto st = engine.Trash().Purge(ctx, {id}); !st) {
      if (ctx.Done()) return st;
      return Fail(Errorf("purge %s: %w", id, st.error()));
    }
    out << "purged " << id << "\n";
  }
  return {};
}

namespace {

// After Ctrl-C or SIGTERM: the items of ids still in the trash are whole, and the
// command says how many.
int purgeInterrupted(app::Engine& engine, std::ostream& err, const std::vector<std::string>& ids) {
  int64_t left = 0;
  if (auto listed = engine.Trash().TrashList(base::Context::Background())) {
    for (const trash::Item& it : *listed) {
      if (std::find(ids.begin(), ids.end(), it.ID) != ids.end()) ++left;
    }
  }
  err << "zar: purge interrupted; " << left << (left == 1 ? " item stays" : " items stay") << " in the trash\n";
  return kExitInterrupted;
}

}  // namespace

int cmdRm(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool purge = false;
  std::vector<std::string> paths;
  auto path = [&paths](const std::string& w) -> Status {
    paths.push_back(files::MustSlash(w));
    return {};
  };
  if (auto read = Flags().Switch("--purge", purge).Words(path).Read(args); !read) {
    return failWith(err, read.error(), 2);
  }
  if (paths.empty()) {
    err << "zar: usage: zar rm [--purge] PATH...\n";
    return 2;
  }
  // A purge watches Ctrl-C and SIGTERM as cp does; the watcher comes before the engine,
  // whose threads must keep the two signals blocked.
  std::optional<SignalCancel> signals;
  if (purge) signals.emplace(cancelOnSignals());
  const base::Context ctx = purge ? signals->run.ctx : base::Context::Background();
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  auto [items, st] = eng->Trash().Trash(ctx, paths);
  std::vector<std::string> ids;
  for (const trash::Item& it : items) ids.push_back(it.ID);
  if (!st) {
    if (purge && ctx.Done()) return purgeInterrupted(*eng, err, ids);
    return failWith(err, namedNotFound(*eng, st.error(), paths), 1);
  }
  if (!purge) {
    for (const trash::Item& it : items) out << "trashed " << it.Original << "  " << it.ID << "\n";
    return 0;
  }
  Status purged;
  {
    ProgressFeed feed(err);
    purged = eng->Trash().Purge(ctx, ids, [&feed](int64_t gone, int64_t total) { feed.Show("delete", gone, total, ""); });
  }
  if (!purged && ctx.Done()) return purgeInterrupted(*eng, err, ids);
  if (!purged) return failWith(err, purged.error(), 1);
  for (const trash::Item& it : items) out << "purged " << it.Original << "\n";
  return 0;
}

int cmdTrash(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool all = false;
  bool json = false;
  std::vector<std::string> words;
  if (auto read = Flags().Switch("--all", all).Switch("--json", json).Words(words).Read(args); !read) {
    return failWith(err, read.error(), 2);
  }
  std::string sub = "list";
  if (!words.empty()) {
    sub = words.front();
    words.erase(words.begin());
    if (sub != "list" && sub != "restore" && sub != "purge") {
      err << "zar: unknown trash command " << base::Quote(sub) << "\n";
      return 2;
    }
  }
  std::optional<SignalCancel> signals;
  if (sub == "purge") signals.emplace(cancelOnSignals());
  auto opened = openEngine(err, root, sub == "list");
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  const base::Context ctx = base::Context::Background();

  if (sub == "purge") {
    std::vector<std::string> ids = words;
    if (all) {
      auto listed = eng->Trash().TrashList(ctx);
      if (!listed) return failWith(err, listed.error(), 1);
      ids.clear();
      for (const trash::Item& it : *listed) ids.push_back(it.ID);
    }
    if (ids.empty()) {
      err << kPurgeUsage;
      return 2;
    }
    if (auto st = purgeEach(*eng, out, ids, signals->run.ctx); !st) {
      if (signals->run.ctx.Done()) return purgeInterrupted(*eng, err, ids);
      return failWith(err, st.error(), 1);
    }
    return 0;
  }
  if (sub == "restore") {
    if (words.empty()) {
      err << kRestoreUsage;
      return 2;
    }
    auto [items, st] = eng->Trash().Restore(ctx, words);
    if (!st) return failWith(err, st.error(), 1);
    for (const trash::Item& it : items) out << "restored " << it.Original << "\n";
    return 0;
  }
  if (words.size() > 1) {
    err << kListUsage;
    return 2;
  }
  auto items = words.empty() ? eng->Trash().TrashList(ctx) : eng->Saves().Versions(ctx, files::MustSlash(words[0]));
  if (!items) return failWith(err, items.error(), 1);
  if (json) return writeJSON(out, err, *items);
  writeTrash(out, *items);
  return 0;
}

int runRm(const Invocation& inv) { return cmdRm(inv.out, inv.err, inv.root, inv.args); }
int runTrash(const Invocation& inv) { return cmdTrash(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
