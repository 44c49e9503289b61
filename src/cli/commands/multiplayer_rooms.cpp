#include <cctype>
#include <limits>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/commands/multiplayer.h"
#include "cli/output.h"
#include "multiplayer/rooms.h"
#include "multiplayer/status.h"

namespace zar::cli {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

constexpr std::string_view kCreateUsage = "usage: zar multiplayer create --bind @VOLUME [--hub URL] [--name NAME] [--json]";
constexpr std::string_view kJoinUsage =
    "usage: zar multiplayer join INVITE --bind @VOLUME [--hub URL] [--json]\n"
    "       zar multiplayer join --hub URL --room ID --bind @VOLUME [--json]";
constexpr std::string_view kInviteUsage = "zar: usage: zar multiplayer invite create|accept|revoke ...\n";
constexpr std::string_view kInviteCreateUsage =
    "usage: zar multiplayer invite create --bind @VOLUME [--role editor|reader] [--ttl 7d] [--json]";
constexpr std::string_view kInviteAcceptUsage =
    "usage: zar multiplayer invite accept INVITE --bind @VOLUME [--hub URL] [--json]";
constexpr std::string_view kInviteRevokeUsage = "usage: zar multiplayer invite revoke INVITE [--bind @VOLUME] [--json]";
constexpr std::string_view kInviteRevokeBindUsage =
    "usage: zar multiplayer invite revoke INVITE --bind @VOLUME [--json]";
constexpr std::string_view kRevokeUsage = "usage: zar multiplayer revoke --person PERSON_KEY [--bind @VOLUME] [--json]";
constexpr std::string_view kRevokeBindUsage =
    "usage: zar multiplayer revoke --person PERSON_KEY --bind @VOLUME [--json]";
constexpr std::string_view kAccessUsage =
    "zar: usage: zar multiplayer access --person PERSON_KEY --role editor|reader [--bind @VOLUME]\n";
constexpr std::string_view kLeaveUsage = "zar: usage: zar multiplayer leave [DIR] [--bind @VOLUME] [--json]\n";

int usage(std::ostream& err, const Error& e) { return failWith(err, e, 2); }

base::Context ctx() { return base::Context::Background(); }

std::string firstBindingVolume(const multiplayer::Engine& eng) {
  auto cfg = eng.Config();
  if (!cfg || (*cfg)->Multiplayer.Bindings.empty()) return {};
  return (*cfg)->Multiplayer.Bindings.front().Volume;
}

Result<std::string> resolveVolume(const multiplayer::Engine& eng, std::string_view bind) {
  auto target = ZAR_TRY(multiplayer::resolveBindVolume(eng.Root, bind, *ZAR_TRY(eng.Config())));
  return std::move(target.VolumeID);
}

Error missing(std::string_view name, std::string_view what) { return Errorf("%s requires %s", name, what); }
Error unknownFlag(std::string_view word) { return Errorf("unknown flag %s", word); }

int printBinding(std::ostream& out, std::ostream& err, const multiplayer::Binding& b, bool as_json,
                 std::string_view prefix) {
  if (as_json) return writeJSON(out, err, b);
  out << prefix << b.RoomID << "  volume " << b.VolumeID << "  hub " << b.Hub << "\n";
  return 0;
}

struct inviteAnswer {
  std::string invite;
  static constexpr auto JsonFields() { return json::Fields(json::Field("invite", &inviteAnswer::invite)); }
};
struct revokedAnswer {
  bool revoked = true;
  static constexpr auto JsonFields() { return json::Fields(json::Field("revoked", &revokedAnswer::revoked)); }
};
struct roleAnswer {
  std::string role;
  static constexpr auto JsonFields() { return json::Fields(json::Field("role", &roleAnswer::role)); }
};
struct stateAnswer {
  std::string state;
  static constexpr auto JsonFields() { return json::Fields(json::Field("state", &stateAnswer::state)); }
};
struct leftAnswer {
  bool left = true;
  static constexpr auto JsonFields() { return json::Fields(json::Field("left", &leftAnswer::left)); }
};

// ---- parsers ----

struct hubBindOptions {
  std::string hub, bind, name;
  bool json = false;
};

Result<hubBindOptions> parseMultiplayerHubBind(std::span<const std::string> words) {
  hubBindOptions o;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--json") {
      o.json = true;
      continue;
    }
    struct {
      std::string_view name;
      std::string* value;
      std::string_view what;
    } flags[] = {{"--hub", &o.hub, "a URL"}, {"--bind", &o.bind, "a volume"}, {"--name", &o.name, "a value"}};
    bool taken = false;
    for (auto& f : flags) {
      flagRead r = readValueFlag(words, i, f.name, *f.value);
      if (r == flagRead::missing) return Fail(missing(f.name, f.what));
      if (r == flagRead::value) {
        taken = true;
        break;
      }
    }
    if (!taken) return Fail(unknownFlag(words[i]));
  }
  if (o.bind.empty()) return Fail(Error(std::string(kCreateUsage)));
  return o;
}

struct joinOptions {
  std::string hub, bind, room, invite;
  bool json = false;
};

Result<joinOptions> parseMultiplayerJoin(std::span<const std::string> words) {
  joinOptions o;
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--json") {
      o.json = true;
      continue;
    }
    struct {
      std::string_view name;
      std::string* value;
      std::string_view what;
    } flags[] = {{"--hub", &o.hub, "a URL"}, {"--bind", &o.bind, "a volume"}, {"--room", &o.room, "an id"}};
    bool taken = false;
    for (auto& f : flags) {
      flagRead r = readValueFlag(words, i, f.name, *f.value);
      if (r == flagRead::missing) return Fail(missing(f.name, f.what));
      if (r == flagRead::value) {
        taken = true;
        break;
      }
    }
    if (taken) continue;
    if (words[i].starts_with("-")) return Fail(unknownFlag(words[i]));
    positional.push_back(words[i]);
  }
  if (positional.size() == 1) o.invite = positional[0];
  if (o.bind.empty() || (o.invite.empty() && (o.hub.empty() || o.room.empty()))) {
    return Fail(Error(std::string(kJoinUsage)));
  }
  return o;
}

struct inviteCreateOptions {
  std::string volume;
  std::string role = "editor";
  int64_t ttlSeconds = 0;
  bool json = false;
};

Result<inviteCreateOptions> parseMultiplayerInviteCreate(const multiplayer::Engine& eng,
                                                         std::span<const std::string> words) {
  inviteCreateOptions o;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string value;
    if (words[i] == "--json") {
      o.json = true;
    } else if (flagRead r = readValueFlag(words, i, "--bind", value); r != flagRead::other) {
      if (r == flagRead::missing) return Fail(missing("--bind", "a volume"));
      o.volume = ZAR_TRY(resolveVolume(eng, value));
    } else if (flagRead r = readValueFlag(words, i, "--role", value); r != flagRead::other) {
      if (r == flagRead::missing) return Fail(Error("--role requires owner, editor, or reader"));
      o.role = value;
    } else if (flagRead r = readValueFlag(words, i, "--ttl", value); r != flagRead::other) {
      if (r == flagRead::missing) return Fail(missing("--ttl", "a duration in days"));
      o.ttlSeconds = ZAR_TRY(parseInviteTTLDays(value)) * kSecondsPerDay;
    } else {
      return Fail(unknownFlag(words[i]));
    }
  }
  if (o.volume.empty()) return Fail(Error(std::string(kInviteCreateUsage)));
  return o;
}

struct inviteAcceptOptions {
  std::string hub, bind, invite;
  bool json = false;
};

Result<inviteAcceptOptions> parseMultiplayerInviteAccept(std::span<const std::string> words) {
  inviteAcceptOptions o;
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--json") {
      o.json = true;
    } else if (flagRead r = readValueFlag(words, i, "--hub", o.hub); r != flagRead::other) {
      if (r == flagRead::missing) return Fail(missing("--hub", "a URL"));
    } else if (flagRead r = readValueFlag(words, i, "--bind", o.bind); r != flagRead::other) {
      if (r == flagRead::missing) return Fail(missing("--bind", "a volume"));
    } else if (words[i].starts_with("-")) {
      return Fail(unknownFlag(words[i]));
    } else {
      positional.push_back(words[i]);
    }
  }
  if (positional.size() != 1 || o.bind.empty()) return Fail(Error(std::string(kInviteAcceptUsage)));
  o.invite = positional[0];
  return o;
}

struct inviteRevokeOptions {
  std::string volume, invite;
  bool json = false;
};

Result<inviteRevokeOptions> parseMultiplayerInviteRevoke(const multiplayer::Engine& eng,
                                                         std::span<const std::string> words) {
  inviteRevokeOptions o;
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string value;
    if (words[i] == "--json") {
      o.json = true;
    } else if (flagRead r = readValueFlag(words, i, "--bind", value); r != flagRead::other) {
      if (r == flagRead::missing) return Fail(missing("--bind", "a volume"));
      o.volume = ZAR_TRY(resolveVolume(eng, value));
    } else if (words[i].starts_with("-")) {
      return Fail(unknownFlag(words[i]));
    } else {
      positional.push_back(words[i]);
    }
  }
  if (positional.size() != 1) return Fail(Error(std::string(kInviteRevokeUsage)));
  o.invite = positional[0];
  if (o.volume.empty()) o.volume = firstBindingVolume(eng);
  if (o.volume.empty()) return Fail(Error(std::string(kInviteRevokeBindUsage)));
  return o;
}

struct memberOptions {
  std::string volume, person;
  bool json = false;
  bool noPerson = false;  // which usage the refusal was
  bool noFolder = false;
};

Status parseMultiplayerMemberRevoke(const multiplayer::Engine& eng, std::span<const std::string> words,
                                                   memberOptions& o) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string value;
    if (words[i] == "--json") {
      o.json = true;
    } else if (flagRead r = readValueFlag(words, i, "--bind", value); r != flagRead::other) {
      if (r == flagRead::missing) return Fail(missing("--bind", "a volume"));
      o.volume = ZAR_TRY(resolveVolume(eng, value));
    } else if (flagRead r = readValueFlag(words, i, "--person", o.person); r != flagRead::other) {
      if (r == flagRead::missing) return Fail(missing("--person", "a person key"));
    } else {
      return Fail(unknownFlag(words[i]));
    }
  }
  if (o.person.empty()) {
    o.noPerson = true;
    return Fail(Error(std::string(kRevokeUsage)));
  }
  if (o.volume.empty()) o.volume = firstBindingVolume(eng);
  if (o.volume.empty()) {
    o.noFolder = true;
    return Fail(Error(std::string(kRevokeBindUsage)));
  }
  return {};
}

// The digit value of c, or -1.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<multiplayer::Engine> engineFor(std::ostream& err, const std::string& root, std::span<const std::string> words,
                                      std::vector<std::string>& rest) {
  auto found = discoverMultiplayerRoot(err, root, words);
  if (!found) return Fail(found.error());
  rest = std::move(found->second);
  auto eng = multiplayer::NewEngine(found->first);
  if (!eng) {
    failWith(err, eng.error());
    return Fail(eng.error());
  }
  return std::move(*eng);
}

Result<int64_t> parseInviteTTLDays(std::string_view text) {
  std::string_view t = text;
  if (t.ends_with('d')) t.remove_suffix(1);
  t = base::TrimSpace(t);
  if (t.empty()) return Fail(Error("invalid --ttl value"));
  auto refused = [&] { return Fail(Errorf("invalid --ttl value %q", t)); };
  size_t i = 0;
  bool negative = false;
  if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
  int base = 10;
  if (i + 1 < t.size() && t[i] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i + 1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      i += 2;
    } else if (digitValue(t[i + 1]) >= 0 || t[i + 1] == '_') {
      base = 8;
    }
  }
  // Whole days as seconds must fit in a signed 64-bit count.
  constexpr int64_t kMaxDays = std::numeric_limits<int64_t>::max() / kSecondsPerDay;
  int64_t days = 0;
  bool any = false;
  bool overflow = false;
  for (; i < t.size(); ++i) {
    if (t[i] == '_' && any && i + 1 < t.size() && digitValue(t[i + 1]) >= 0 && digitValue(t[i + 1]) < base) continue;
    const int d = digitValue(t[i]);
    if (d < 0 || d >= base) break;
    any = true;
    if (days > (kMaxDays - d) / base) overflow = true;
    if (!overflow) days = days * base + d;
  }
  // "0x" with no digit after it still read the 0 before it.
  if (!any && base != 10 && base != 8) any = false;
  if (!any && base == 8) any = true;
  if (!any || overflow || negative || days <= 0) return refused();
  return days;
}

int cmdMultiplayerCreate(std::ostream& out, std::ostream& err, multiplayer::Engine& eng,
                         std::span<const std::string> words) {
  auto o = parseMultiplayerHubBind(words);
  if (!o) return usage(err, o.error());
  if (o->hub.empty()) {
    auto cfg = eng.Config();
    if (!cfg) return failWith(err, cfg.error());
    o->hub = (*cfg)->Multiplayer.Hub;
  }
  if (o->hub.empty()) {
    err << "zar: set a sharing server with --hub URL\n";
    return 2;
  }
  auto b = multiplayer::CreateRoom(eng, ctx(), o->hub, o->bind, o->name);
  if (!b) return failWith(err, b.error());
  return printBinding(out, err, *b, o->json, "room ");
}

int cmdMultiplayerJoin(std::ostream& out, std::ostream& err, multiplayer::Engine& eng,
                       std::span<const std::string> words) {
  auto o = parseMultiplayerJoin(words);
  if (!o) return usage(err, o.error());
  auto b = o->invite.empty() ? multiplayer::JoinRoom(eng, ctx(), o->hub, o->bind, o->room)
                             : multiplayer::JoinViaInvite(eng, ctx(), o->hub, o->bind, o->invite);
  if (!b) return failWith(err, b.error());
  return printBinding(out, err, *b, o->json, "joined room ");
}

int cmdMultiplayerInvite(std::ostream& out, std::ostream& err, const std::string& root,
                         std::span<const std::string> words) {
  if (words.empty()) {
    err << kInviteUsage;
    return 2;
  }
  const std::string& sub = words[0];
  if (sub != "create" && sub != "accept" && sub != "revoke") {
    err << "zar: unknown multiplayer invite command " << base::Quote(sub) << "\n";
    return 2;
  }
  std::vector<std::string> rest;
  auto eng = engineFor(err, root, words.subspan(1), rest);
  if (!eng) return 1;
  if (sub == "create") {
    auto o = parseMultiplayerInviteCreate(*eng, rest);
    if (!o) return usage(err, o.error());
    auto link = multiplayer::Invite(*eng, ctx(), o->volume, o->role, o->ttlSeconds);
    if (!link) return failWith(err, link.error());
    if (o->json) return writeJSON(out, err, inviteAnswer{*link});
    out << *link << "\n";
    return 0;
  }
  if (sub == "accept") {
    auto o = parseMultiplayerInviteAccept(rest);
    if (!o) return usage(err, o.error());
    auto b = multiplayer::JoinViaInvite(*eng, ctx(), o->hub, o->bind, o->invite);
    if (!b) return failWith(err, b.error());
    return printBinding(out, err, *b, o->json, "joined room ");
  }
  auto o = parseMultiplayerInviteRevoke(*eng, rest);
  if (!o) return usage(err, o.error());
  if (auto ok = multiplayer::RevokeInvite(*eng, ctx(), o->volume, o->invite); !ok) return failWith(err, ok.error());
  if (o->json) return writeJSON(out, err, revokedAnswer{});
  out << "invitation revoked\n";
  return 0;
}

int cmdMultiplayerRevoke(std::ostream& out, std::ostream& err, const std::string& root,
                         std::span<const std::string> words) {
  std::vector<std::string> rest;
  auto eng = engineFor(err, root, words, rest);
  if (!eng) return 1;
  memberOptions o;
  if (auto parsed = parseMultiplayerMemberRevoke(*eng, rest, o); !parsed) return usage(err, parsed.error());
  if (auto ok = multiplayer::RevokeMember(*eng, ctx(), o.volume, o.person); !ok) return failWith(err, ok.error());
  if (o.json) return writeJSON(out, err, revokedAnswer{});
  out << "member revoked\n";
  return 0;
}

int cmdMultiplayerAccess(std::ostream& out, std::ostream& err, const std::string& root,
                         std::span<const std::string> words) {
  std::vector<std::string> rest;
  auto eng = engineFor(err, root, words, rest);
  if (!eng) return 1;
  std::string role;
  std::vector<std::string> kept;
  for (size_t i = 0; i < rest.size(); ++i) {
    flagRead r = readValueFlag(rest, i, "--role", role);
    if (r == flagRead::missing) {
      err << "zar: --role requires editor or reader\n";
      return 2;
    }
    if (r == flagRead::other) kept.push_back(rest[i]);
  }
  if (role != "editor" && role != "reader") {
    err << kAccessUsage;
    return 2;
  }
  memberOptions o;
  if (auto parsed = parseMultiplayerMemberRevoke(*eng, kept, o); !parsed) {
    if (o.noPerson || o.noFolder) {
      err << kAccessUsage;
      return 2;
    }
    return usage(err, parsed.error());
  }
  if (auto ok = multiplayer::SetMemberRole(*eng, ctx(), o.volume, o.person, role); !ok) {
    return failWith(err, ok.error());
  }
  if (o.json) return writeJSON(out, err, roleAnswer{role});
  out << "access changed to " << role << "\n";
  return 0;
}

int cmdMultiplayerFolderAction(std::ostream& out, std::ostream& err, const std::string& root, std::string_view word,
                               std::span<const std::string> words) {
  std::vector<std::string> rest;
  auto eng = engineFor(err, root, words, rest);
  if (!eng) return 1;
  bool as_json = false;
  std::string volume;
  for (size_t i = 0; i < rest.size(); ++i) {
    std::string value;
    if (rest[i] == "--json") {
      as_json = true;
      continue;
    }
    flagRead r = readValueFlag(rest, i, "--bind", value);
    if (r == flagRead::missing) {
      err << "zar: --bind requires a folder\n";
      return 2;
    }
    if (r == flagRead::other) {
      err << "zar: usage: zar multiplayer " << word << " [--bind @VOLUME] [--json]\n";
      return 2;
    }
    auto v = resolveVolume(*eng, value);
    if (!v) return failWith(err, v.error());
    volume = std::move(*v);
  }
  if (volume.empty()) {
    auto cfg = eng->Config();
    if (!cfg) return failWith(err, cfg.error());
    const auto& rows = (*cfg)->Multiplayer.Bindings;
    if (rows.size() != 1) {
      err << "zar: select a shared folder with --bind\n";
      return 2;
    }
    volume = rows.front().Volume;
  }
  Status done = word == "close" ? multiplayer::CloseRoom(*eng, ctx(), volume)
                                : multiplayer::SetPaused(*eng, volume, word == "pause");
  if (!done) return failWith(err, done.error());
  if (as_json) return writeJSON(out, err, stateAnswer{std::string(word)});
  out << word << ": local files kept\n";
  return 0;
}

int cmdMultiplayerLeave(std::ostream& out, std::ostream& err, const std::string& root,
                        std::span<const std::string> words) {
  std::vector<std::string> rest;
  auto eng = engineFor(err, root, words, rest);
  if (!eng) return 1;
  bool as_json = false;
  std::string volume;
  for (size_t i = 0; i < rest.size(); ++i) {
    std::string value;
    if (rest[i] == "--json") {
      as_json = true;
      continue;
    }
    flagRead r = readValueFlag(rest, i, "--bind", value);
    if (r == flagRead::missing) {
      err << "zar: --bind requires a volume\n";
      return 2;
    }
    if (r == flagRead::other) {
      err << kLeaveUsage;
      return 2;
    }
    auto v = resolveVolume(*eng, value);
    if (!v) return failWith(err, v.error());
    volume = std::move(*v);
  }
  if (auto ok = multiplayer::Leave(*eng, volume); !ok) return failWith(err, ok.error());
  if (as_json) return writeJSON(out, err, leftAnswer{});
  out << "left multiplayer\n";
  return 0;
}

}  // namespace zar::cli
