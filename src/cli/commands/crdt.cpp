#include "cli/commands/crdt.h"

#include <charconv>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "app/engine.h"
#include "app/notes/project_notes.h"
#include "base/context.h"
#include "base/fsutil.h"
#include "base/strings.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/output.h"

namespace zar::cli {

namespace {

constexpr std::string_view kUsage =
    "zar: usage: zar crdt merge ANCESTOR LEFT RIGHT\n"
    "       zar crdt open PATH\n"
    "       zar crdt splice PATH --at N [--del N] --text STR\n"
    "       zar crdt commit PATH\n";
constexpr std::string_view kMergeUsage = "zar: usage: zar crdt merge ANCESTOR LEFT RIGHT\n";
constexpr std::string_view kOpenUsage = "zar: usage: zar crdt open PATH\n";
constexpr std::string_view kSpliceUsage = "zar: usage: zar crdt splice PATH --at N [--del N] --text STR\n";
constexpr std::string_view kCommitUsage = "zar: usage: zar crdt commit PATH\n";
// A replica file is read whole, up to this size.
constexpr size_t kReplicaLimit = 64 << 20;

struct crdtArgs {
  bool json = false;
  std::optional<int64_t> at;
  int64_t del = 0;
  std::optional<std::string> text;
  std::vector<std::string> pos;
};

// A decimal integer that is not negative ("+5" is 5).
std::optional<int64_t> count(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The words read left to right; false after a flag error has been printed.
bool parseCrdt(std::ostream& err, std::span<const std::string> args, crdtArgs& a) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    bool last = i + 1 == args.size();
    if (w == "--json") {
      a.json = true;
    } else if (w == "--at" || w == "--del") {
      if (last) {
        err << (w == "--at" ? "zar: --at requires an index\n" : "zar: --del requires a count\n");
        return false;
      }
      const std::string& v = args[++i];
      auto n = count(v);
      if (!n) {
        err << "zar: bad " << w << " " << v << "\n";
        return false;
      }
      if (w == "--at") {
        a.at = *n;
      } else {
        a.del = *n;
      }
    } else if (w == "--text") {
      if (last) {
        err << "zar: --text requires a string\n";
        return false;
      }
      a.text = args[++i];
    } else if (base::HasPrefix(w, "-")) {
      err << "zar: unknown flag " << w << "\n";
      return false;
    } else {
      a.pos.push_back(w);
    }
  }
  return true;
}

// The saved note as the command prints it: its own capitalised keys.
struct commitRecord {
  std::string Path;
  int64_t Size = 0;
  base::Time Modified;
  trash::Item Previous;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("Path", &commitRecord::Path), Field("Size", &commitRecord::Size),
                        Field("Modified", &commitRecord::Modified), Field("Previous", &commitRecord::Previous));
  }
};

int printNote(std::ostream& out, std::ostream& err, const app::NoteCRDT& note, bool json) {
  if (json) return writeJSON(out, err, note);
  out << note.Title << "\n" << note.Body << "\n";
  return 0;
}

}  // namespace

int cmdCrdt(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args) {
  crdtArgs a;
  if (!parseCrdt(err, args, a)) return 2;
  if (a.pos.empty()) {
    err << kUsage;
    return 2;
  }
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  const base::Context ctx = base::Context::Background();
  app::ProjectNotes& notes = eng->Notes();
  const std::string& sub = a.pos[0];

  if (sub == "open") {
    if (a.pos.size() != 2) {
      err << kOpenUsage;
      return 2;
    }
    auto note = notes.OpenNoteCRDT(ctx, a.pos[1]);
    if (!note) return failWith(err, note.error());
    return printNote(out, err, *note, a.json);
  }
  if (sub == "merge") {
    if (a.pos.size() != 4) {
      err << kMergeUsage;
      return 2;
    }
    std::vector<std::string> replicas;
    for (size_t i = 1; i < 4; ++i) {
      auto bytes = base::ReadFileLimited(a.pos[i], kReplicaLimit);
      if (!bytes) return failWith(err, bytes.error());
      replicas.push_back(std::move(*bytes));
    }
    auto merged = notes.MergeNoteReplicas(ctx, replicas[0], replicas[1], replicas[2]);
    if (!merged) return failWith(err, merged.error());
    out << *merged << "\n";
    out.flush();
    if (a.json && !out) {
      err << "zar: write error\n";
      return 1;
    }
    return 0;
  }
  if (sub == "commit") {
    if (a.pos.size() != 2) {
      err << kCommitUsage;
      return 2;
    }
    auto saved = notes.CommitNoteCRDT(ctx, a.pos[1], app::Precondition{});
    if (!saved) return failWith(err, saved.error());
    if (a.json) return writeJSON(out, err, commitRecord{saved->Path, saved->Size, saved->Modified, saved->Previous});
    out << saved->Path << " " << saved->Size << "\n";
    return 0;
  }
  if (sub == "splice") {
    if (a.pos.size() != 2 || !a.at || !a.text) {
      err << kSpliceUsage;
      return 2;
    }
    auto note = notes.SpliceNoteBody(ctx, a.pos[1], *a.at, a.del, *a.text);
    if (!note) return failWith(err, note.error());
    // This process ends now and its documents with it: the splice is kept in the
    // sidecar, stamped with the note file as it is, so the next open finds it.
    if (auto kept = notes.KeepNoteCRDT(ctx, a.pos[1]); !kept) return failWith(err, kept.error());
    return printNote(out, err, *note, a.json);
  }
  err << "zar: unknown crdt command " << base::Quote(sub) << "\n";
  return 2;
}

int runCrdt(const Invocation& inv) { return cmdCrdt(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
