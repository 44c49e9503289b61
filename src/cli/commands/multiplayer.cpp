#include "cli/commands/multiplayer.h"

#include <array>
#include <optional>

#include "base/json.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "cli/dispatch.h"
#include "cli/output.h"
#include "multiplayer/identity.h"
#include "project/project.h"

namespace zar::cli {

namespace {

constexpr std::string_view kMultiplayerUsage =
    "zar: usage: zar multiplayer "
    "identity|display-name|create|join|invite|revoke|access|pause|resume|close|status|leave|watch|push|pull|person-"
    "key\n";
constexpr std::string_view kIdentityUsage = "zar: usage: zar multiplayer identity DIR [--display-name NAME]\n";
constexpr std::string_view kIdentityUsageAll =
    "zar: usage: zar multiplayer identity DIR [--display-name NAME]\n"
    "       zar multiplayer identity backup DIR -o FILE\n"
    "       zar multiplayer identity retarget NEW_DIR\n";
constexpr std::string_view kBackupUsage = "zar: usage: zar multiplayer identity backup DIR -o FILE\n";
constexpr std::string_view kRetargetUsage = "zar: usage: zar multiplayer identity retarget NEW_DIR\n";
constexpr std::string_view kDisplayNameUsage = "zar: usage: zar multiplayer display-name NAME\n";

constexpr std::array<std::string_view, 16> kWords = {"identity", "display-name", "create", "join",   "invite",
                                                     "revoke",   "access",       "pause",  "resume", "close",
                                                     "status",   "leave",        "watch",  "push",   "pull",
                                                     "person-key"};

struct personKeys {
  std::string deviceKey;
  std::string personKey;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("deviceKey", &personKeys::deviceKey),
                        json::Field("personKey", &personKeys::personKey));
  }
};

Result<multiplayer::Engine> engineAt(std::ostream& err, const std::string& project) {
  auto eng = multiplayer::NewEngine(project);
  if (!eng) {
    failWith(err, eng.error());
    return Fail(eng.error());
  }
  return std::move(*eng);
}

int cmdMultiplayerIdentityBackup(std::ostream& err, std::span<const std::string> words) {
  if (words.empty()) {
    err << kBackupUsage;
    return 2;
  }
  const std::string& dir = words[0];
  std::optional<std::string> output;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string value;
    flagRead r = readValueFlag(words, i, "-o", value);
    if (r == flagRead::other) r = readValueFlag(words, i, "--output", value);
    if (r == flagRead::missing) {
      err << "zar: -o requires a path\n";
      return 2;
    }
    if (r == flagRead::other) {
      err << kBackupUsage;
      return 2;
    }
    output = value;
  }
  if (!output || base::TrimSpace(*output).empty()) {
    err << kBackupUsage;
    return 2;
  }
  if (auto ok = multiplayer::BackupIdentity(dir, *output); !ok) return failWith(err, ok.error());
  err << "identity backup " << *output << "\n";
  return 0;
}

int cmdMultiplayerIdentityRetarget(std::ostream& out, std::ostream& err, const std::string& root,
                                   std::span<const std::string> words) {
  if (words.size() != 1) {
    err << kRetargetUsage;
    return 2;
  }
  if (auto ok = multiplayer::ValidateIdentityBackupFolder(words[0]); !ok) return failWith(err, ok.error());
  auto project = discoverRoot(err, root);
  if (!project) return 1;
  auto eng = engineAt(err, *project);
  if (!eng) return 1;
  if (auto ok = eng->SetIdentityFolder(words[0]); !ok) return failWith(err, ok.error());
  out << "identity folder " << words[0] << "\n";
  return 0;
}

int cmdMultiplayerIdentity(std::ostream& out, std::ostream& err, const std::string& root,
                           std::span<const std::string> words) {
  if (words.empty()) {
    err << kIdentityUsageAll;
    return 2;
  }
  if (words[0] == "backup") return cmdMultiplayerIdentityBackup(err, words.subspan(1));
  if (words[0] == "retarget") return cmdMultiplayerIdentityRetarget(out, err, root, words.subspan(1));
  std::string name;
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    flagRead r = readValueFlag(words, i, "--display-name", name);
    if (r == flagRead::missing) {
      err << "zar: --display-name requires a value\n";
      return 2;
    }
    if (r == flagRead::value) continue;
    if (words[i].starts_with("-")) {
      err << "zar: unknown flag " << words[i] << "\n";
      return 2;
    }
    positional.push_back(words[i]);
  }
  if (positional.size() != 1) {
    err << kIdentityUsage;
    return 2;
  }
  auto project = discoverRoot(err, root);
  if (!project) return 1;
  auto eng = engineAt(err, *project);
  if (!eng) return 1;
  if (auto ok = eng->SetIdentityFolder(positional[0]); !ok) return failWith(err, ok.error());
  if (!name.empty()) {
    if (auto ok = eng->SetDisplayName(name); !ok) return failWith(err, ok.error());
  }
  out << "identity folder " << positional[0] << "\n";
  if (!name.empty()) out << "display name " << name << "\n";
  return 0;
}

int cmdMultiplayerDisplayName(std::ostream& out, std::ostream& err, const std::string& root,
                              std::span<const std::string> words) {
  if (words.size() != 1) {
    err << kDisplayNameUsage;
    return 2;
  }
  auto project = discoverRoot(err, root);
  if (!project) return 1;
  auto eng = engineAt(err, *project);
  if (!eng) return 1;
  if (auto ok = eng->SetDisplayName(words[0]); !ok) return failWith(err, ok.error());
  out << "display name " << words[0] << "\n";
  return 0;
}

int cmdMultiplayerPersonKey(std::ostream& out, std::ostream& err, multiplayer::Engine& eng,
                            std::span<const std::string> words) {
  bool as_json = false;
  for (const std::string& w : words) as_json = as_json || w == "--json";
  auto id = eng.LoadIdentity();
  if (!id) return failWith(err, id.error());
  if (as_json) return writeJSON(out, err, personKeys{id->DevicePublic, id->PersonPublic});
  out << "person " << id->PersonPublic << "\n";
  return 0;
}

}  // namespace

flagRead readValueFlag(std::span<const std::string> words, size_t& i, std::string_view name, std::string& value) {
  const std::string& w = words[i];
  if (w == name) {
    if (i + 1 >= words.size()) return flagRead::missing;
    value = words[++i];
    return flagRead::value;
  }
  if (w.size() > name.size() && w.starts_with(name) && w[name.size()] == '=') {
    value = w.substr(name.size() + 1);
    return flagRead::value;
  }
  return flagRead::other;
}

Result<std::string> discoverRoot(std::ostream& err, const std::string& root) {
  auto wd = base::Abs(".");
  if (!wd) {
    failWith(err, wd.error());
    return Fail(wd.error());
  }
  auto found = project::Discover(*wd, root);
  if (!found) {
    failWith(err, found.error());
    return Fail(found.error());
  }
  return std::move(*found);
}

Result<std::pair<std::string, std::vector<std::string>>> discoverMultiplayerRoot(
    std::ostream& err, const std::string& root, std::span<const std::string> words) {
  if (!words.empty() && !words[0].starts_with("-") && !words[0].starts_with("zar://")) {
    auto start = base::Abs(words[0].empty() ? std::string(".") : words[0]);
    if (!start) {
      failWith(err, start.error());
      return Fail(start.error());
    }
    auto found = project::Discover(*start, "");
    if (!found) {
      failWith(err, found.error());
      return Fail(found.error());
    }
    return std::pair{std::move(*found), std::vector<std::string>(words.begin() + 1, words.end())};
  }
  std::string project = ZAR_TRY(discoverRoot(err, root));
  return std::pair{std::move(project), std::vector<std::string>(words.begin(), words.end())};
}

int cmdMultiplayer(std::ostream& out, std::ostream& err, const std::string& root,
                   std::span<const std::string> words) {
  if (words.empty()) {
    err << kMultiplayerUsage;
    return 2;
  }
  const std::string& word = words[0];
  const auto rest = words.subspan(1);
  if (std::find(kWords.begin(), kWords.end(), word) == kWords.end()) {
    err << "zar: unknown multiplayer command " << base::Quote(word) << "\n";
    return 2;
  }
  if (word == "push" || word == "pull" || word == "watch" || word == "status") {
    return cmdMultiplayerSync(out, err, root, word, rest);
  }
  if (word == "create" || word == "join" || word == "person-key") {
    auto found = discoverMultiplayerRoot(err, root, rest);
    if (!found) return 1;
    auto eng = engineAt(err, found->first);
    if (!eng) return 1;
    if (word == "create") return cmdMultiplayerCreate(out, err, *eng, found->second);
    if (word == "join") return cmdMultiplayerJoin(out, err, *eng, found->second);
    return cmdMultiplayerPersonKey(out, err, *eng, found->second);
  }
  if (word == "identity") return cmdMultiplayerIdentity(out, err, root, rest);
  if (word == "display-name") return cmdMultiplayerDisplayName(out, err, root, rest);
  if (word == "invite") return cmdMultiplayerInvite(out, err, root, rest);
  if (word == "revoke") return cmdMultiplayerRevoke(out, err, root, rest);
  if (word == "access") return cmdMultiplayerAccess(out, err, root, rest);
  if (word == "leave") return cmdMultiplayerLeave(out, err, root, rest);
  return cmdMultiplayerFolderAction(out, err, root, word, rest);
}

int runMultiplayer(const Invocation& inv) { return cmdMultiplayer(inv.out, inv.err, inv.root, inv.args); }

}  // namespace zar::cli
