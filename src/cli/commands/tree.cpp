#include "cli/commands/tree.h"

#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "app/copies/staged_copies.h"
#include "app/engine.h"
#include "app/moves/project_moves.h"
#include "app/volumes/project_volumes.h"
#include "app/errors.h"
#include "app/fileops/file_operations.h"
#include "app/moves/project_moves.h"
#include "app/volumes/project_volumes.h"
#include "base/context.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/output.h"
#include "cli/commands/index.h"
#include "cli/commands/not_found.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "files/index/errors.h"
#include "files/index/paths.h"
#include "platform/signals.h"

namespace zar::cli {

namespace {

// The last element of a canonical path; "." for the root.
std::string treeName(std::string_view path) {
  if (path.empty()) return ".";
  size_t cut = path.rfind('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// What sets cp and mv apart: their texts and the two engine calls.
struct Transfer {
  std::string_view usage;
  std::string_view several;  // the message when several sources meet no folder
  bool move;
};

constexpr Transfer kCopy{"zar: usage: zar cp SRC... DEST\n",
                         "zar: destination must be an existing directory when copying more than one path\n", false};
constexpr Transfer kMove{"zar: usage: zar mv SRC... DEST\n",
                         "zar: destination must be an existing directory when moving more than one path\n", true};

// cp: the copies fill a private stage first, with progress on err, and only whole copies
// are put in place; Ctrl-C or SIGTERM takes the stage back and the project stays as it
// was.
int copy(const Transfer& t, std::ostream& out, std::ostream& err, const std::string& root,
         const std::vector<std::string>& sources, const std::string& dest) {
  // Made before the engine and the progress display, so that their threads keep the two
  // signals blocked; without it a signal ends the process (the next open then removes
  // the stage).
  SignalCancel signals = cancelOnSignals();
  const base::CancelableContext& run = signals.run;
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  const bool into = static_cast<bool>(eng->Volumes().WritableZarDir(dest));
  if (!into && sources.size() > 1) {
    err << t.several;
    return 2;
  }
  std::vector<std::string> written;
  Status st;
  {
    ProgressFeed feed(err);
    auto progress = [&feed](const app::StagedCopies::Progress& p) {
      feed.Show("copy", p.Files, p.TotalFiles, p.Current);
    };
    if (into) {
      auto copied = eng->Copies().Copy(run.ctx, sources, dest, progress);
      if (!copied) st = Fail(copied.error());
      if (copied) written = std::move(*copied);
    } else {
      auto copied = eng->Copies().CopyTo(run.ctx, sources[0], dest, progress);
      if (!copied) st = Fail(copied.error());
      if (copied) written.push_back(std::move(*copied));
    }
  }
  if (!st) {
    if (run.ctx.Done()) {
      err << "zar: copy interrupted; nothing was copied\n";
      return kExitInterrupted;
    }
    return failWith(err, namedNotFound(*eng, st.error(), sources), 1);
  }
  for (const std::string& p : written) out << p << "\n";
  return 0;
}

// The volume a path names ("home" for a bare one), or "" when it names none.
std::string volumeOf(std::string_view path) {
  auto zp = files::ParseZarPath(path);
  if (!zp) return "";
  return zp->Volume.empty() ? "home" : zp->Volume;
}

// mv between volumes takes the road of the background move jobs, in this task: the
// bytes go into a stage on the destination volume first, with progress on err, and the
// commit holds the sources until the moved copies are in place. Ctrl-C or SIGTERM
// before the commit takes the stage back; after a kill, the next open finishes or
// undoes the move.
int moveAcross(const Transfer& t, std::ostream& out, std::ostream& err, const std::string& root,
               const std::vector<std::string>& sources, const std::string& dest) {
  // Before the engine and the display, as for cp: their threads keep the signals blocked.
  SignalCancel signals = cancelOnSignals();
  const base::CancelableContext& run = signals.run;
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  const bool into = static_cast<bool>(eng->Volumes().WritableZarDir(dest));
  if (!into && sources.size() > 1) {
    err << t.several;
    return 2;
  }
  std::string dir = dest, exact;
  if (!into) {
    exact = dest;
    const size_t cut = dest.rfind('/');
    dir = cut == std::string::npos ? "" : dest.substr(0, cut);
  }
  Result<std::vector<std::string>> moved;
  {
    ProgressFeed feed(err);
    // Reports before the sources are sized carry no total yet: they would show a
    // count of nothing.
    moved = eng->FileOps().MoveInTask(run.ctx, sources, dir, exact, [&feed](const app::FileOperationStatus& s) {
      if (s.TotalFiles > 0) feed.Show("move", s.CompletedFiles, s.TotalFiles, "");
    });
  }
  if (!moved) {
    if (run.ctx.Done()) {
      err << "zar: move interrupted; nothing was moved\n";
      return kExitInterrupted;
    }
    return failWith(err, moved.error(), 1);
  }
  for (const std::string& p : *moved) out << p << "\n";
  return 0;
}

int transfer(const Transfer& t, std::ostream& out, std::ostream& err, const std::string& root,
             std::span<const std::string> args) {
  if (args.size() < 2) {
    err << t.usage;
    return 2;
  }
  std::vector<std::string> sources;
  for (size_t i = 0; i + 1 < args.size(); ++i) sources.push_back(files::MustSlash(args[i]));
  const std::string dest = files::MustSlash(args.back());
  if (!t.move) return copy(t, out, err, root, sources, dest);
  // A move within one volume stays a rename.
  const std::string to = volumeOf(dest);
  for (const std::string& s : sources) {
    if (!to.empty() && !volumeOf(s).empty() && volumeOf(s) != to) return moveAcross(t, out, err, root, sources, dest);
  }
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  const base::Context ctx = base::Context::Background();
  // Only whether DEST is a folder that takes entries matters here; why it is not one
  // (missing, a file, an offline volume) is left to the exact-path call to report.
  if (!eng->Volumes().WritableZarDir(dest)) {
    if (sources.size() > 1) {
      err << t.several;
      return 2;
    }
    auto written = eng->Moves().relocatePath(ctx, sources[0], dest, "move");
    if (!written) return failWith(err, namedNotFound(*eng, written.error(), sources), 1);
    out << *written << "\n";
    return 0;
  }
  auto written = eng->Moves().Move(ctx, sources, dest);
  if (!written) return failWith(err, namedNotFound(*eng, written.error(), sources), 1);
  for (const std::string& p : *written) out << p << "\n";
  return 0;
}

}  // namespace

Status mkdirParents(app::Engine& engine, const std::string& path) {
  if (path.empty()) return Fail(files::ErrProjectRoot);
  std::string parent;
  for (const std::string& element : base::Split(path, "/")) {
    auto made = engine.Moves().Mkdir(base::Context::Background(), parent, element);
    if (!made && !made.error().Is(app::ErrDestinationExists)) return Fail(made.error());
    parent = parent.empty() ? element : parent + "/" + element;
  }
  return {};
}

int cmdCp(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  return transfer(kCopy, out, err, root, args);
}

int cmdMv(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  return transfer(kMove, out, err, root, args);
}

int cmdMkdir(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  bool parents = false;
  std::vector<std::string> paths;
  auto path = [&paths](const std::string& w) -> Status {
    paths.push_back(files::MustSlash(w));
    return {};
  };
  if (auto read = Flags().Switch("-p", parents).Switch("--parents", parents).Words(path).Read(args); !read) {
    return failWith(err, read.error(), 2);
  }
  if (paths.empty()) {
    err << "zar: usage: zar mkdir [-p] DIR...\n";
    return 2;
  }
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  const base::Context ctx = base::Context::Background();
  for (const std::string& p : paths) {
    if (parents) {
      if (auto st = mkdirParents(*eng, p); !st) return failWith(err, st.error(), 1);
    } else {
      // The engine makes missing parents on its own; without -p they must be there
      // already, so a mistyped parent is reported instead of made.
      const std::string parent = files::ParentDir(p);
      if (!p.empty()) {
        if (auto dir = eng->Volumes().WritableZarDir(parent); !dir) {
          return failWith(err, Wrap(dir.error(), "parent " + (parent.empty() ? std::string(".") : parent)), 1);
        }
      }
      if (auto made = eng->Moves().Mkdir(ctx, parent, treeName(p)); !made) {
        return failWith(err, made.error(), 1);
      }
    }
    out << p << "\n";
  }
  return 0;
}

int cmdCreate(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  if (args.empty()) {
    err << "zar: usage: zar create PATH...\n";
    return 2;
  }
  std::vector<std::string> paths;
  auto path = [&paths](const std::string& w) -> Status {
    paths.push_back(files::MustSlash(w));
    return {};
  };
  if (auto read = Flags().Words(path).Read(args); !read) return failWith(err, read.error(), 2);
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  for (const std::string& p : paths) {
    if (p.empty()) return failWith(err, files::ErrProjectRoot, 1);
    auto made = eng->Moves().Create(base::Context::Background(), files::ParentDir(p), treeName(p));
    if (!made) return failWith(err, made.error(), 1);
    out << p << "\n";
  }
  return 0;
}

int runCp(const Invocation& inv) { return cmdCp(inv.out, inv.err, inv.root, inv.args); }
int runMv(const Invocation& inv) { return cmdMv(inv.out, inv.err, inv.root, inv.args); }
int runMkdir(const Invocation& inv) { return cmdMkdir(inv.out, inv.err, inv.root, inv.args); }
int runCreate(const Invocation& inv) { return cmdCreate(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
