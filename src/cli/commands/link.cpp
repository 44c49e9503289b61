#include "cli/commands/link.h"

#include <optional>
#include <ostream>

#include "app/engine.h"
#include "app/links/project_links.h"
#include "base/context.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "cli/format.h"
#include "cli/output.h"
#include "files/index/names.h"
#include "files/index/paths.h"

namespace zar::cli {

namespace {

constexpr std::string_view kLinkUsage =
    "zar: usage: zar link TARGET... DEST\n"
    "       zar link retarget LINK TARGET\n"
    "       zar link resolve LINK [--json]\n"
    "       zar link check [PATH] [--json]\n";
constexpr std::string_view kCreateUsage = "zar: usage: zar link TARGET... DEST\n";
constexpr std::string_view kRetargetUsage = "zar: usage: zar link retarget LINK TARGET\n";
constexpr std::string_view kResolveUsage = "zar: usage: zar link resolve LINK [--json]\n";

}  // namespace

Result<std::vector<app::LinkPair>> linkPairsFromArgs(const std::string& project_root,
                                                     const std::vector<std::string>& targets, const std::string& dest) {
  std::vector<app::LinkPair> pairs;
  // Only a folder of the home volume takes links by name; a path in another volume is
  // never one here (WritableDir refuses it), so one target names the exact link path.
  if (!files::WritableDir(project_root, dest)) {
    if (targets.size() > 1) return Fail(ErrLinkDestNotDir);
    pairs.push_back(app::LinkPair{targets[0], dest});
    return pairs;
  }
  for (const std::string& t : targets) {
    std::string joined = dest.empty() ? files::LastSegment(t) : dest + "/" + files::LastSegment(t);
    pairs.push_back(app::LinkPair{t, files::MustSlash(joined)});
  }
  return pairs;
}

void writeLinkResolve(std::ostream& w, const app::ResolvedLink& r) {
  w << r.Path << " -> " << r.Target << " (" << r.TargetKind << ")\n";
  if (!r.Resolved.empty() && r.Resolved != r.Target) w << "resolved: " << r.Resolved << "\n";
  w << "state: " << r.State << "\n";
}

void writeLinkCheck(std::ostream& w, const std::vector<app::BrokenLink>& broken) {
  if (broken.empty()) {
    w << "No broken managed links.\n";
    return;
  }
  w << padRight("LINK", 24) << " " << padRight("STATE", 16) << "  TARGET\n";
  for (const app::BrokenLink& b : broken) {
    w << padRight(b.Path, 24) << " " << padRight(b.State, 16) << "  " << b.Target << "\n";
  }
}

int cmdLink(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  if (args.empty()) {
    err << kLinkUsage;
    return 2;
  }
  const std::string& first = args[0];
  if (first == "check") return cmdLinkCheck(out, err, root, args.subspan(1));
  if (first == "retarget") return cmdLinkRetarget(out, err, root, args.subspan(1));
  if (first == "resolve") return cmdLinkResolve(out, err, root, args.subspan(1));
  return cmdLinkCreate(out, err, root, args);
}

int cmdLinkCreate(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  if (args.size() < 2) {
    err << kCreateUsage;
    return 2;
  }
  std::vector<std::string> targets;
  for (size_t i = 0; i + 1 < args.size(); ++i) targets.push_back(files::MustSlash(args[i]));
  const std::string dest = files::MustSlash(args.back());
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  auto pairs = linkPairsFromArgs(eng->Root, targets, dest);
  if (!pairs) return failWith(err, pairs.error(), 2);
  auto created = eng->Links().CreateLinks(base::Context::Background(), *pairs);
  if (!created) return failWith(err, created.error(), 1);
  for (const std::string& p : *created) out << p << "\n";
  return 0;
}

int cmdLinkRetarget(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  if (args.size() != 2) {
    err << kRetargetUsage;
    return 2;
  }
  const std::string link = files::MustSlash(args[0]);
  const std::string target = files::MustSlash(args[1]);
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  if (auto st = eng->Links().RetargetLink(base::Context::Background(), link, target); !st) {
    return failWith(err, st.error(), 1);
  }
  out << link << "\n";
  return 0;
}

int cmdLinkResolve(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool json = false;
  std::vector<std::string> pos;
  if (!jsonAndWords(err, args, json, pos)) return 2;
  if (pos.size() != 1) {
    err << kResolveUsage;
    return 2;
  }
  auto opened = openEngine(err, root, true);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  auto resolved = eng->Links().ResolveLink(base::Context::Background(), pos[0]);
  if (!resolved) return failWith(err, resolved.error(), 1);
  if (json) return writeJSON(out, err, *resolved);
  writeLinkResolve(out, *resolved);
  return 0;
}

int cmdLinkCheck(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool json = false;
  std::optional<std::string> scope;
  auto take_scope = [&scope](const std::string& w) -> Status {
    if (scope) return Fail("usage: zar link check [PATH] [--json]");
    scope = files::MustSlash(w);
    return {};
  };
  if (auto read = Flags().Switch("--json", json).Words(take_scope).Read(args); !read) {
    return failWith(err, read.error(), 2);
  }
  auto opened = openEngine(err, root, true);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  auto broken = eng->Links().CheckLinks(base::Context::Background(), scope.value_or(""));
  if (!broken) return failWith(err, broken.error(), 1);
  if (json) {
    if (writeJSON(out, err, *broken) != 0) return 1;
  } else {
    writeLinkCheck(out, *broken);
  }
  return broken->empty() ? 0 : 1;
}

int runLink(const Invocation& inv) { return cmdLink(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
