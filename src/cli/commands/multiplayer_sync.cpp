// The words that move files between a shared folder and its room (push, pull), run the
// sync loop in the foreground (watch) and report every shared folder (status).
#include <algorithm>
#include <atomic>
#include <iomanip>
#include <sstream>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "app/engine.h"
#include "app/multiplayer/multiplayer.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/commands/multiplayer.h"
#include "cli/output.h"
#include "config/multiplayerfiles.h"
#include "multiplayer/rooms.h"
#include "multiplayer/sync.h"
#include "platform/signals.h"
// Last: its function Status hides the type of that name in the package namespace.
#include "multiplayer/status.h"

namespace zar::cli {

namespace {

constexpr std::string_view kPushUsage = "usage: zar multiplayer push --volume ID --path REL [--json]";
constexpr std::string_view kPullUsage = "usage: zar multiplayer pull --volume ID [--json]";
constexpr std::string_view kWatchUsage = "zar: usage: zar multiplayer watch\n";
constexpr std::string_view kStatusUsage = "zar: usage: zar multiplayer status [DIR] [--json]\n";

struct revisionAnswer {
  int64_t revision = 0;
  static constexpr auto JsonFields() { return json::Fields(json::Field("revision", &revisionAnswer::revision)); }
};
struct cursorAnswer {
  int64_t cursor = 0;
  static constexpr auto JsonFields() { return json::Fields(json::Field("cursor", &cursorAnswer::cursor)); }
};

int usage(std::ostream& err, const Error& e) { return failWith(err, e, 2); }

int cmdMultiplayerPush(std::ostream& out, std::ostream& err, multiplayer::Engine& eng,
                       std::span<const std::string> words) {
  auto parsed = parseMultiplayerPush(words);
  if (!parsed) return usage(err, parsed.error());
  auto revision = multiplayer::PushFile(eng, base::Context::Background(), parsed->volume, parsed->path);
  if (!revision) return failWith(err, revision.error());
  if (parsed->json) return writeJSON(out, err, revisionAnswer{*revision});
  out << "revision " << *revision << "\n";
  return 0;
}

int cmdMultiplayerPull(std::ostream& out, std::ostream& err, multiplayer::Engine& eng,
                       std::span<const std::string> words) {
  auto parsed = parseMultiplayerPull(words);
  if (!parsed) return usage(err, parsed.error());
  // The operations this run passed over are the ones recorded while it ran.
  auto listed = [&] {
    std::vector<config::SkippedOperation> none;
    auto bound = eng.ActiveBinding(parsed->volume);
    if (!bound || !*bound) return none;
    return config::LoadSkippedOperations(eng.Root, (*bound)->VolumeID).value_or(none);
  };
  const std::vector<config::SkippedOperation> before = listed();
  // Through the project's engine, so what the pull writes is guarded and indexed as the
  // workspace server's pulls are.
  auto opened = openEngine(err, eng.Root);
  if (!opened) return 1;
  Result<int64_t> cursor;
  {
    EngineScope project(std::move(*opened), err);
    cursor = project->Multiplayer().PullMultiplayer(base::Context::Background(), parsed->volume);
  }
  for (const config::SkippedOperation& op : listed()) {
    if (std::find(before.begin(), before.end(), op) == before.end()) {
      err << "zar: " << multiplayer::SkippedOperationText(op) << "\n";
    }
  }
  if (!cursor) return failWith(err, cursor.error());
  if (parsed->json) return writeJSON(out, err, cursorAnswer{*cursor});
  out << "cursor " << *cursor << "\n";
  return 0;
}

int cmdMultiplayerWatch(std::ostream& out, std::ostream& err, multiplayer::Engine& eng,
                        std::span<const std::string> words) {
  if (!words.empty()) {
    err << kWatchUsage;
    return 2;
  }
  base::CancelableContext run = base::WithCancel(base::Context::Background());
  // Signals that arrive while the loop stops are taken by the watcher and change nothing.
  auto signals = platform::SignalWatcher::Start([cancel = run.cancel](int, int) { cancel(); });
  if (!signals) return failWith(err, signals.error());
  out << "multiplayer sync running\n" << std::flush;
  zar::Status st = multiplayer::StartSyncWithApplied(run.ctx, eng, nullptr);
  const bool ended = run.ctx.Done();
  signals->reset();
  run.cancel();
  if (!st && !ended) return failWith(err, st.error());
  return 0;
}

int cmdMultiplayerStatus(std::ostream& out, std::ostream& err, const std::string& root,
                         std::span<const std::string> words) {
  auto found = discoverMultiplayerRoot(err, root, words);
  if (!found) return 1;
  bool as_json = false;
  for (const std::string& w : found->second) {
    if (w != "--json") {
      err << kStatusUsage;
      return 2;
    }
    as_json = true;
  }
  auto eng = multiplayer::NewEngine(found->first);
  if (!eng) return failWith(err, eng.error());
  auto report = multiplayer::Status(*eng, base::Context::Background());
  if (!report) return failWith(err, report.error());
  if (as_json) return writeJSON(out, err, *report);
  writeMultiplayerStatus(out, report->Project, report->IdentityFolder, report->DisplayName, report->Hub,
                         report->Bindings);
  return 0;
}

void line(std::ostream& out, std::string_view label, std::string_view value) {
  out << label;
  for (size_t n = label.size(); n < 13; ++n) out << ' ';
  out << value << "\n";
}

}  // namespace

Result<pushWords> parseMultiplayerPush(std::span<const std::string> words) {
  pushWords p;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--json") {
      p.json = true;
      continue;
    }
    flagRead r = readValueFlag(words, i, "--volume", p.volume);
    if (r == flagRead::missing) return Fail(Errorf("--volume requires an id"));
    if (r == flagRead::value) continue;
    r = readValueFlag(words, i, "--path", p.path);
    if (r == flagRead::missing) return Fail(Errorf("--path requires a relative path"));
    if (r == flagRead::value) continue;
    return Fail(Errorf("unknown flag %s", words[i]));
  }
  if (p.volume.empty() || p.path.empty()) return Fail(Errorf("%s", kPushUsage));
  return p;
}

Result<pullWords> parseMultiplayerPull(std::span<const std::string> words) {
  pullWords p;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--json") {
      p.json = true;
      continue;
    }
    flagRead r = readValueFlag(words, i, "--volume", p.volume);
    if (r == flagRead::missing) return Fail(Errorf("--volume requires an id"));
    if (r == flagRead::value) continue;
    return Fail(Errorf("unknown flag %s", words[i]));
  }
  if (p.volume.empty()) return Fail(Errorf("%s", kPullUsage));
  return p;
}

std::string participantLabel(const multiplayer::ParticipantStatus& p) {
  std::string name(base::TrimSpace(p.DisplayName));
  if (!name.empty()) return name;
  std::string key(base::TrimSpace(p.PersonKey));
  if (key.size() <= 8) return key;
  return key.substr(0, 8) + "\u2026";
}

void writeMultiplayerStatus(std::ostream& out, std::string_view project, std::string_view identity_folder,
                            std::string_view display_name, std::string_view /*hub*/,
                            const std::vector<multiplayer::BindingStatus>& bindings) {
  line(out, "Folder", project);
  if (!identity_folder.empty()) line(out, "Identity", identity_folder);
  if (!display_name.empty()) line(out, "Display name", display_name);
  if (bindings.empty()) {
    line(out, "State", "unbound");
    return;
  }
  bool first = true;
  for (const multiplayer::BindingStatus& b : bindings) {
    if (!first) out << "\n";
    first = false;
    if (!b.RoomName.empty()) line(out, "Room", b.RoomName);
    line(out, "Room id", b.RoomID);
    line(out, "Hub", b.Hub);
    line(out, "Bind", b.Bind);
    line(out, "State", b.State);
    if (!b.Connection.empty()) line(out, "Connection", b.Connection);
    if (!b.SyncPhase.empty() && b.SyncPhase != "idle") {
      line(out, "Sync", b.SyncPhase);
      if (b.Progress && b.Progress->Total > 0) {
        line(out, "Progress", std::to_string(b.Progress->Completed) + " / " + std::to_string(b.Progress->Total));
      }
    }
    if (!b.Role.empty()) line(out, "Role", b.Role);
    if (!b.LastError.empty()) line(out, "Error", b.LastError);
    line(out, "Revision", std::to_string(b.Cursor));
    if (b.HubRevision > 0 || b.Pending > 0) {
      line(out, "Hub revision", std::to_string(b.HubRevision));
      line(out, "Inbound", std::to_string(b.Pending));
    }
    if (b.OutboundPending > 0) line(out, "Outbound", std::to_string(b.OutboundPending));
    if (b.OutboundParked > 0) line(out, "Parked", std::to_string(b.OutboundParked));
    if (b.ConflictCount > 0) {
      line(out, "Conflicts", std::to_string(b.ConflictCount));
      for (const std::string& c : b.Conflicts) out << "  " << c << "\n";
    }
    if (!b.Unshared.empty()) {
      line(out, "Not shared", std::to_string(b.Unshared.size()) + " (\"\\\" in the name: rename to share)");
      for (const std::string& u : b.Unshared) out << "  " << u << "\n";
    }
    if (!b.Participants.empty()) {
      out << "Participants\n";
      for (const multiplayer::ParticipantStatus& p : b.Participants) {
        out << "  " << participantLabel(p) << "  " << (p.Online ? "online" : "offline") << "  " << p.Role << "\n";
      }
    }
    if (!b.Activity.empty()) {
      out << "Activity\n";
      for (const multiplayer::ActivityEntry& a : b.Activity) out << "  " << a.Summary << "\n";
    }
  }
}

int cmdMultiplayerSync(std::ostream& out, std::ostream& err, const std::string& root, std::string_view word,
                       std::span<const std::string> words) {
  if (word == "status") return cmdMultiplayerStatus(out, err, root, words);
  // watch takes no word but the project folder: one that names nothing on disk is a word.
  if (word == "watch" && !words.empty() && !words[0].starts_with("-") && !base::Exists(words[0])) {
    err << kWatchUsage;
    return 2;
  }
  std::vector<std::string> rest;
  auto eng = engineFor(err, root, words, rest);
  if (!eng) return 1;
  if (word == "push") return cmdMultiplayerPush(out, err, *eng, rest);
  if (word == "pull") return cmdMultiplayerPull(out, err, *eng, rest);
  return cmdMultiplayerWatch(out, err, *eng, rest);
}

}  // namespace zar::cli
