#include "cli/commands/sync.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ostream>
#include <utility>

#include "app/engine.h"
#include "app/sync/project_sync.h"
#include "base/context.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "cli/commands/engine_scope.h"
#include "cli/commands/index.h"
#include "cli/dispatch.h"
#include "cli/format.h"
#include "cli/output.h"
#include "cli/prompt.h"
#include "remotes/blob.h"
#include "remotes/store/store.h"

namespace zar::cli {

namespace {

constexpr std::string_view kSyncUsage =
    "zar: usage: zar sync remotes|remote|listeners|listener|bind|unbind|push|pull|status\n";
constexpr std::string_view kRemoteAddUsage =
    "usage: zar sync remote add --name NAME --endpoint URL [--provider s3|ftp|sftp|webdav|http-folder|folder] "
    "[--bucket BUCKET] [--region REGION] [--public-base URL] [--path-style] [--access-key KEY] [--secret-key KEY] "
    "[--username USER] [--password PASS] [--auth password|key|agent] [--identity-file PATH] "
    "[--key-passphrase PASS]";
constexpr std::string_view kListenerAddUsage = "usage: zar sync listener add --name NAME --path PATH [--prefix PREFIX]";
constexpr std::string_view kListenerIDUsage = "usage: zar sync listener rotate|rm ID";
constexpr std::string_view kBindUsage = "usage: zar sync bind REMOTE PATH [--prefix PREFIX]";

constexpr std::array<std::string_view, 9> kSyncSubcommands = {"remotes", "remote", "listeners", "listener", "bind",
                                                              "unbind",  "push",   "pull",      "status"};

// A secret read from standard input is one line; longer input is refused.
constexpr size_t kSecretLineLimit = 64 * 1024;

Error syncUsageError(std::string_view text) { return Error(std::string(text)); }

int syncUsage(std::ostream& err, std::string_view line) {
  err << line;
  return 2;
}

// A value flag of `remote add` and the field it fills.
struct remoteFlag {
  std::string_view flag;
  std::string app::RemoteInput::*field;
};
constexpr std::array<remoteFlag, 13> kRemoteFlags = {{
    {"--name", &app::RemoteInput::Name},
    {"--endpoint", &app::RemoteInput::Endpoint},
    {"--provider", &app::RemoteInput::Provider},
    {"--bucket", &app::RemoteInput::Bucket},
    {"--region", &app::RemoteInput::Region},
    {"--public-base", &app::RemoteInput::PublicBase},
    {"--access-key", &app::RemoteInput::AccessKey},
    {"--secret-key", &app::RemoteInput::SecretKey},
    {"--username", &app::RemoteInput::Username},
    {"--password", &app::RemoteInput::Password},
    {"--auth", &app::RemoteInput::AuthMode},
    {"--identity-file", &app::RemoteInput::IdentityFile},
    {"--key-passphrase", &app::RemoteInput::KeyPassphrase},
}};

// The secrets that may also come from standard input or the environment, so that they
// need not stand in the process's argument list or the shell's history.
struct secretFlag {
  std::string_view stdinFlag;
  std::string_view valueFlag;
  std::string_view envName;
  std::string app::RemoteInput::*field;
};
constexpr std::array<secretFlag, 3> kSecretFlags = {{
    {"--secret-key-stdin", "--secret-key", "ZAR_SYNC_SECRET_KEY", &app::RemoteInput::SecretKey},
    {"--password-stdin", "--password", "ZAR_SYNC_PASSWORD", &app::RemoteInput::Password},
    {"--key-passphrase-stdin", "--key-passphrase", "ZAR_SYNC_KEY_PASSPHRASE", &app::RemoteInput::KeyPassphrase},
}};

// Whether the provider reads the secret, so that a variable set for other remotes in
// the environment does not reach one that refuses it.
bool providerTakes(std::string_view provider, std::string_view value_flag) {
  if (value_flag == "--secret-key") return provider == "s3";
  if (value_flag == "--password") return provider == "ftp" || provider == "webdav" || provider == "sftp";
  return provider == "sftp";
}

// Whether word is flag as one word or flag=value; value is set in the second case.
bool syncFlagWord(std::string_view word, std::string_view flag, std::optional<std::string>& inline_value) {
  inline_value.reset();
  if (word == flag) return true;
  if (word.size() > flag.size() && word.substr(0, flag.size()) == flag && word[flag.size()] == '=') {
    inline_value = std::string(word.substr(flag.size() + 1));
    return true;
  }
  return false;
}

// The engine's sync room behind the listener words.
class engineListeners final : public SyncListenerOps {
 public:
  explicit engineListeners(app::Engine& eng) : eng_(eng) {}
  Result<std::vector<remotes::Listener>> ListListeners() override { return eng_.Sync().ListListeners(); }
  Result<remotes::Listener> AddListener(std::string_view name, std::string_view path,
                                        std::string_view prefix) override {
    return eng_.Sync().AddListener(name, path, prefix);
  }
  Status RotateListener(std::string_view id) override { return eng_.Sync().RotateListener(id); }
  Status DeleteListener(std::string_view id) override { return eng_.Sync().DeleteListener(id); }

 private:
  app::Engine& eng_;
};

SyncSecretSources secretSources(int in_fd) {
  SyncSecretSources s;
  s.stdinLine = [in_fd]() -> Result<std::string> {
    auto line = readPlainLine(in_fd, kSecretLineLimit);
    if (!line) return Fail(Wrap(line.error(), "read standard input"));
    return std::move(*line);
  };
  s.env = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return s;
}

int syncRemotes(std::ostream& out, std::ostream& err, app::Engine& eng, bool json,
                std::span<const std::string> words) {
  if (!words.empty()) return syncUsage(err, "zar: usage: zar sync remotes [--json]\n");
  auto list = eng.Sync().ListRemotes();
  if (!list) return failWith(err, list.error(), 1);
  if (json) return writeJSON(out, err, *list);
  writeSyncRemotes(out, *list);
  return 0;
}

int syncListeners(std::ostream& out, std::ostream& err, app::Engine& eng, bool json,
                  std::span<const std::string> words) {
  if (!words.empty()) return syncUsage(err, "zar: usage: zar sync listeners [--json]\n");
  auto list = eng.Sync().ListListeners();
  if (!list) return failWith(err, list.error(), 1);
  if (json) return writeJSON(out, err, *list);
  for (const remotes::Listener& l : *list) writeSyncListener(out, l);
  return 0;
}

int syncBind(std::ostream& out, std::ostream& err, app::Engine& eng, bool json, std::span<const std::string> words) {
  auto b = parseSyncBind(words);
  if (!b) return failWith(err, b.error(), 2);
  auto added = eng.Sync().AddBinding(b->Remote, b->Path, b->Prefix);
  if (!added) return failWith(err, added.error(), 1);
  if (json) return writeJSON(out, err, *added);
  out << added->ID << "  " << added->Kind << "  " << added->Path << "  " << added->Prefix << "\n";
  return 0;
}

int syncUnbind(std::ostream& err, app::Engine& eng, std::span<const std::string> words) {
  if (words.size() != 1) return syncUsage(err, "zar: usage: zar sync unbind ID\n");
  if (auto st = eng.Sync().RemoveBinding(words[0]); !st) return failWith(err, st.error(), 1);
  return 0;
}

int syncPush(std::ostream& out, std::ostream& err, app::Engine& eng, bool json, std::span<const std::string> words) {
  if (words.size() != 1) return syncUsage(err, "zar: usage: zar sync push ID [--json]\n");
  remotes::PushOutcome run = eng.Sync().SyncPush(base::Context::Background(), words[0]);
  if (!run.status) return failWith(err, run.status.error(), 1);
  if (json) return writeJSON(out, err, run.result);
  out << "uploaded " << run.result.Uploaded << "  skipped " << run.result.Skipped << "\n";
  if (!run.result.PassedOver.empty()) {
    out << "passed over project folders:";
    for (const std::string& p : run.result.PassedOver) out << " " << p;
    out << "\n";
  }
  return 0;
}

int syncPull(std::ostream& out, std::ostream& err, app::Engine& eng, bool json, std::span<const std::string> words) {
  if (words.size() != 1) return syncUsage(err, "zar: usage: zar sync pull ID [--json]\n");
  remotes::PullOutcome run = eng.Sync().SyncPull(base::Context::Background(), words[0]);
  if (!run.status) return failWith(err, run.status.error(), 1);
  if (json) return writeJSON(out, err, run.result);
  out << "downloaded " << run.result.Downloaded << "  skipped " << run.result.Skipped << "\n";
  for (const remotes::KeptVersion& k : run.result.Kept) {
    out << "kept the local version of " << k.Path << " as trash item " << k.TrashID << "\n";
  }
  return 0;
}

int syncStatus(std::ostream& out, std::ostream& err, app::Engine& eng, bool json,
               std::span<const std::string> words) {
  if (words.size() > 1) return syncUsage(err, "zar: usage: zar sync status [ID] [--json]\n");
  auto status = eng.Sync().SyncStatus(words.empty() ? std::string_view() : std::string_view(words[0]));
  if (!status) return failWith(err, status.error(), 1);
  if (json) return writeJSON(out, err, *status);
  writeSyncStatus(out, status->Remotes, status->Bindings, status->Objects);
  return 0;
}

}  // namespace

Result<app::RemoteInput> parseSyncRemoteAdd(std::span<const std::string> words, const SyncSecretSources& secrets) {
  app::RemoteInput in;
  bool auth_seen = false, identity_seen = false, passphrase_seen = false;
  const secretFlag* from_stdin = nullptr;
  std::vector<std::string_view> given;  // the value flags that occurred
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--path-style") {
      in.PathStyle = true;
      continue;
    }
    const secretFlag* secret = nullptr;
    for (const secretFlag& s : kSecretFlags) {
      if (w == s.stdinFlag) secret = &s;
    }
    if (secret) {
      // Standard input holds one value.
      if (from_stdin) return Fail(syncUsageError(kRemoteAddUsage));
      from_stdin = secret;
      if (secret->valueFlag == "--key-passphrase") passphrase_seen = true;
      continue;
    }
    const remoteFlag* matched = nullptr;
    std::optional<std::string> value;
    for (const remoteFlag& f : kRemoteFlags) {
      if (syncFlagWord(w, f.flag, value)) {
        matched = &f;
        break;
      }
    }
    if (!matched) return Fail(syncUsageError(kRemoteAddUsage));
    if (!value) {
      if (i + 1 >= words.size()) return Fail(syncUsageError(kRemoteAddUsage));
      value = words[++i];
    }
    in.*(matched->field) = std::move(*value);
    given.push_back(matched->flag);
    if (matched->flag == "--auth") auth_seen = true;
    if (matched->flag == "--identity-file") identity_seen = true;
    if (matched->flag == "--key-passphrase") passphrase_seen = true;
  }
  auto was_given = [&](std::string_view flag) { return std::find(given.begin(), given.end(), flag) != given.end(); };
  // A value on the command line wins over standard input.
  if (from_stdin) {
    if (!secrets.stdinLine) return Fail(syncUsageError(kRemoteAddUsage));
    std::string line = ZAR_TRY(secrets.stdinLine());
    if (!was_given(from_stdin->valueFlag)) in.*(from_stdin->field) = std::move(line);
  }
  if (in.Name.empty() || in.Endpoint.empty()) return Fail(syncUsageError(kRemoteAddUsage));
  in.Provider = ZAR_TRY(remotes::NormalizeProvider(in.Provider));
  const std::string& p = in.Provider;
  if (secrets.env) {
    for (const secretFlag& s : kSecretFlags) {
      if (was_given(s.valueFlag) || from_stdin == &s || !providerTakes(p, s.valueFlag)) continue;
      if (auto v = secrets.env(s.envName); v && !v->empty()) in.*(s.field) = *v;
    }
  }
  if (auth_seen) {
    in.AuthMode = base::ToLowerAscii(base::TrimUnicodeSpace(in.AuthMode));
    if (in.AuthMode != "password" && in.AuthMode != "key" && in.AuthMode != "agent") {
      return Fail(syncUsageError(kRemoteAddUsage));
    }
  }
  if ((auth_seen || identity_seen || passphrase_seen) && p != "sftp") return Fail(syncUsageError(kRemoteAddUsage));
  if (p == "http-folder" &&
      (!in.AccessKey.empty() || !in.SecretKey.empty() || !in.Username.empty() || !in.Password.empty())) {
    return Fail(syncUsageError(kRemoteAddUsage));
  }
  if (p == "s3" && in.Bucket.empty()) return Fail(syncUsageError(kRemoteAddUsage));
  if ((p == "ftp" || p == "webdav") && (in.Username.empty() || in.Password.empty())) {
    return Fail(syncUsageError(kRemoteAddUsage));
  }
  if (p == "sftp") {
    if (!auth_seen) in.AuthMode = "password";
    if (in.AuthMode == "agent" && in.Username.empty()) return Fail(syncUsageError(kRemoteAddUsage));
    if (in.AuthMode == "password" && (in.Username.empty() || in.Password.empty())) {
      return Fail(syncUsageError(kRemoteAddUsage));
    }
    if (in.AuthMode == "key") {
      in.IdentityFile = std::string(base::TrimUnicodeSpace(in.IdentityFile));
      if (in.Username.empty() || in.IdentityFile.empty() || !base::IsAbs(in.IdentityFile)) {
        return Fail(syncUsageError(kRemoteAddUsage));
      }
    }
  }
  return in;
}

Result<SyncListenerAdd> parseSyncListenerAdd(std::span<const std::string> words) {
  SyncListenerAdd a;
  const std::array<std::pair<std::string_view, std::string*>, 3> flags = {
      {{"--name", &a.Name}, {"--path", &a.Path}, {"--prefix", &a.Prefix}}};
  for (size_t i = 0; i < words.size(); ++i) {
    std::string* field = nullptr;
    std::optional<std::string> value;
    for (const auto& [flag, target] : flags) {
      if (syncFlagWord(words[i], flag, value)) {
        field = target;
        break;
      }
    }
    if (!field) return Fail(syncUsageError(kListenerAddUsage));
    if (!value) {
      if (i + 1 >= words.size()) return Fail(syncUsageError(kListenerAddUsage));
      value = words[++i];
    }
    *field = std::move(*value);
  }
  if (a.Name.empty() || a.Path.empty()) return Fail(syncUsageError(kListenerAddUsage));
  return a;
}

Result<std::string> parseSyncListenerID(std::span<const std::string> words) {
  if (words.size() != 1) return Fail(syncUsageError(kListenerIDUsage));
  return words[0];
}

Result<remotes::Listener> findSyncListener(SyncListenerOps& ops, std::string_view id) {
  for (const remotes::Listener& l : ZAR_TRY(ops.ListListeners())) {
    if (l.ID == id) return l;
  }
  return Fail(remotes::ErrListenerNotFound);
}

Result<SyncBind> parseSyncBind(std::span<const std::string> words) {
  SyncBind b;
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    std::optional<std::string> value;
    if (syncFlagWord(words[i], "--prefix", value)) {
      if (!value) {
        if (i + 1 >= words.size()) return Fail(syncUsageError(kBindUsage));
        value = words[++i];
      }
      b.Prefix = std::move(*value);
      continue;
    }
    if (!words[i].empty() && words[i][0] == '-') return Fail(syncUsageError(kBindUsage));
    positional.push_back(words[i]);
  }
  if (positional.size() != 2) return Fail(syncUsageError(kBindUsage));
  b.Remote = std::move(positional[0]);
  b.Path = std::move(positional[1]);
  return b;
}

int cmdSyncRemote(std::ostream& out, std::ostream& err, int in_fd, app::Engine& eng, bool json,
                  std::span<const std::string> words) {
  if (words.empty()) return syncUsage(err, "zar: usage: zar sync remote add|rm|test\n");
  const std::string& sub = words[0];
  std::span<const std::string> rest = words.subspan(1);
  if (sub == "add") {
    auto in = parseSyncRemoteAdd(rest, secretSources(in_fd));
    if (!in) return failWith(err, in.error(), 2);
    auto added = eng.Sync().AddRemote(*in);
    if (!added) return failWith(err, added.error(), 1);
    if (json) return writeJSON(out, err, *added);
    writeSyncRemotes(out, std::array<remotes::Remote, 1>{*added});
    return 0;
  }
  if (sub == "rm") {
    if (rest.size() != 1) return syncUsage(err, "zar: usage: zar sync remote rm ID\n");
    if (auto st = eng.Sync().RemoveRemote(rest[0]); !st) return failWith(err, st.error(), 1);
    return 0;
  }
  if (sub == "test") {
    if (rest.size() != 1) return syncUsage(err, "zar: usage: zar sync remote test ID\n");
    if (auto st = eng.Sync().SyncPing(base::Context::Background(), rest[0]); !st) {
      return failWith(err, st.error(), 1);
    }
    return 0;
  }
  err << "zar: unknown sync remote command " << base::Quote(sub) << "\n";
  return 2;
}

int cmdSyncListener(std::ostream& out, std::ostream& err, app::Engine& eng, bool json,
                    std::span<const std::string> words) {
  if (words.empty()) return syncUsage(err, "zar: usage: zar sync listener add|rotate|rm\n");
  const std::string& sub = words[0];
  std::span<const std::string> rest = words.subspan(1);
  engineListeners ops(eng);
  if (sub == "add") {
    auto a = parseSyncListenerAdd(rest);
    if (!a) return failWith(err, a.error(), 2);
    auto added = ops.AddListener(a->Name, a->Path, a->Prefix);
    if (!added) return failWith(err, added.error(), 1);
    if (json) return writeJSON(out, err, *added);
    writeSyncListener(out, *added);
    return 0;
  }
  if (sub == "rotate" || sub == "rm") {
    auto id = parseSyncListenerID(rest);
    if (!id) return failWith(err, id.error(), 2);
    if (sub == "rm") {
      if (auto st = ops.DeleteListener(*id); !st) return failWith(err, st.error(), 1);
      return 0;
    }
    if (auto st = ops.RotateListener(*id); !st) return failWith(err, st.error(), 1);
    if (!json) return 0;
    auto l = findSyncListener(ops, *id);
    if (!l) return failWith(err, l.error(), 1);
    return writeJSON(out, err, *l);
  }
  err << "zar: unknown sync listener command " << base::Quote(sub) << "\n";
  return 2;
}

int cmdSync(std::ostream& out, std::ostream& err, int in_fd, const std::string& root,
            std::span<const std::string> args) {
  bool json = false;
  std::vector<std::string> words;
  for (const std::string& w : args) {
    if (w == "--json") {
      json = true;
    } else {
      words.push_back(w);
    }
  }
  if (words.empty()) return syncUsage(err, kSyncUsage);
  const std::string& sub = words[0];
  if (std::find(kSyncSubcommands.begin(), kSyncSubcommands.end(), sub) == kSyncSubcommands.end()) {
    err << "zar: unknown sync command " << base::Quote(sub) << "\n";
    return 2;
  }
  auto opened = openEngine(err, root);
  if (!opened) return 1;
  EngineScope eng(std::move(*opened), err);
  std::span<const std::string> rest = std::span<const std::string>(words).subspan(1);
  if (sub == "remotes") return syncRemotes(out, err, *eng, json, rest);
  if (sub == "remote") return cmdSyncRemote(out, err, in_fd, *eng, json, rest);
  if (sub == "listeners") return syncListeners(out, err, *eng, json, rest);
  if (sub == "listener") return cmdSyncListener(out, err, *eng, json, rest);
  if (sub == "bind") return syncBind(out, err, *eng, json, rest);
  if (sub == "unbind") return syncUnbind(err, *eng, rest);
  if (sub == "push") return syncPush(out, err, *eng, json, rest);
  if (sub == "pull") return syncPull(out, err, *eng, json, rest);
  return syncStatus(out, err, *eng, json, rest);
}

int runSync(const Invocation& inv) { return cmdSync(inv.out, inv.err, inv.in_fd, inv.root, inv.args); }

}  // namespace zar::cli
