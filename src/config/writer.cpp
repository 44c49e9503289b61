#include "config/writer.h"

#include <mutex>
#include <optional>

#include "base/filelock.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/lines.h"

namespace zar::config {
namespace {

using base::TrimSpace;

// config.toml is a small hand-edited file; anything near this size is not ours.
constexpr size_t kWriterReadLimit = 8 << 20;

std::mutex& configMutex() {
  static std::mutex mu;
  return mu;
}

// Bare keys joined by dots, as keys are written unquoted.
bool validDottedName(std::string_view s) {
  for (const auto& part : base::Split(s, "."))
    if (!internal::isBareKey(part)) return false;
  return true;
}

bool hasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// A table name that reads back as itself inside a header: a dotted key whose parts
// are bare or quoted, with no raw control character that could end the line or
// break the quoting around it.
bool validTableName(std::string_view s) { return !hasControl(s) && internal::splitDottedKey(s).has_value(); }

// The header key of a sync id: bare when it can be, else quoted, so that an id such as
// "s3.backup" stays one key ([sync.credentials."s3.backup"]). Broken UTF-8 cannot come
// back unchanged from a quoted key, and a control character has no place in an id the
// user types and reads in listings: both are refused.
Result<std::string> syncID(std::string_view id, const char* empty_message) {
  std::string_view t = TrimSpace(id);
  if (t.empty()) return Fail(empty_message);
  if (hasControl(t) || !base::ValidUtf8(t)) return Fail(Errorf("config: invalid id %q", t));
  return internal::formatKey(t);
}

constexpr const char* kEmptyCredential = "config: empty sync credential id";
constexpr const char* kEmptyListener = "config: empty sync listener id";

void appendHex(std::string& out, char32_t cp, int digits) {
  static const char hex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
}

}  // namespace

std::string QuoteTOML(std::string_view value) {
  std::string out = "\"";
  size_t i = 0;
  while (i < value.size()) {
    base::Rune r = base::DecodeRune(value.substr(i));
    char32_t cp = r.cp;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (cp < 0x20 || cp == 0x7f || !base::IsPrint(cp)) {
          out += cp > 0xFFFF ? "\\U" : "\\u";
          appendHex(out, cp, cp > 0xFFFF ? 8 : 4);
        } else if (cp == base::kRuneError && r.width == 1) {
          // A TOML string must be valid UTF-8; a stray byte becomes the replacement character.
          base::AppendRune(out, base::kRuneError);
        } else {
          out.append(value.substr(i, r.width));
        }
    }
    i += r.width;
  }
  out += '"';
  return out;
}

struct ConfigLock::State {
  // Declared first, so the file lock is released before the mutex.
  std::unique_lock<std::mutex> process;
  std::optional<base::FileLock> file;
};

ConfigLock::ConfigLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
ConfigLock::ConfigLock(ConfigLock&&) noexcept = default;
ConfigLock& ConfigLock::operator=(ConfigLock&&) noexcept = default;
ConfigLock::~ConfigLock() = default;

Result<ConfigLock> ConfigLock::Acquire(const std::string& root, bool create_dir) {
  auto state = std::make_unique<State>();
  state->process = std::unique_lock<std::mutex>(configMutex());
  const std::string dir = root + "/.zevarizov";
  if (create_dir) {
    ZAR_CHECK(base::MkdirAll(dir, 0755));
  } else if (!base::Stat(dir).has_value()) {
    return ConfigLock(std::move(state));
  }
  state->file = ZAR_TRY(base::FileLock::Acquire(dir + "/config.lock"));
  return ConfigLock(std::move(state));
}

std::string ConfigPath(const std::string& root) { return root + "/.zevarizov/config.toml"; }

Result<std::string> ReadConfigText(const std::string& root) {
  auto text = base::ReadFileLimited(ConfigPath(root), kWriterReadLimit);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return std::string();
    return Fail(text.error());
  }
  return std::move(*text);
}

Status ReplaceConfigFile(const std::string& root, std::string_view text) {
  return base::WriteFileAtomic(ConfigPath(root), text, 0600);
}

Status SetString(const std::string& root, std::string_view table, std::string_view key, std::string_view value) {
  return SetStrings(root, {{table, key, value}});
}

Status SetStrings(const std::string& root, std::initializer_list<StringSetting> settings) {
  for (const auto& s : settings) {
    std::string_view t = TrimSpace(s.Table);
    std::string_view k = TrimSpace(s.Key);
    if (t.empty() || k.empty()) return Fail("config: empty table or key");
    if (!validTableName(t)) return Fail(Errorf("config: invalid table %q", t));
    if (!validDottedName(k)) return Fail(Errorf("config: invalid key %q", k));
  }
  auto lock = ZAR_TRY(ConfigLock::Acquire(root, true));
  std::string text = ZAR_TRY(ReadConfigText(root));
  for (const auto& s : settings) text = internal::patchTableString(text, TrimSpace(s.Table), TrimSpace(s.Key), s.Value);
  return ReplaceConfigFile(root, text);
}

Status RemoveTable(const std::string& root, std::string_view table) {
  std::string_view t = TrimSpace(table);
  if (t.empty()) return Fail("config: empty table");
  auto lock = ZAR_TRY(ConfigLock::Acquire(root, false));
  auto text = base::ReadFileLimited(ConfigPath(root), kWriterReadLimit);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return {};
    return Fail(text.error());
  }
  return ReplaceConfigFile(root, internal::removeTable(*text, t));
}

Status SetSyncCredential(const std::string& root, std::string_view id, std::string_view access_key,
                         std::string_view secret_key) {
  std::string table = "sync.credentials." + ZAR_TRY(syncID(id, kEmptyCredential));
  ZAR_CHECK(SetString(root, table, "access_key", access_key));
  return SetString(root, table, "secret_key", secret_key);
}

Status SetSyncHTTPFolderKey(const std::string& root, std::string_view id, std::string_view key) {
  std::string table = "sync.credentials." + ZAR_TRY(syncID(id, kEmptyCredential));
  return SetString(root, table, "key", key);
}

namespace {

Status setLogin(const std::string& root, const std::string& table, std::string_view username,
                std::string_view password) {
  ZAR_CHECK(SetString(root, table, "username", username));
  return SetString(root, table, "password", password);
}

}  // namespace

Status SetSyncLogin(const std::string& root, std::string_view id, std::string_view username,
                    std::string_view password) {
  return setLogin(root, "sync.credentials." + ZAR_TRY(syncID(id, kEmptyCredential)), username, password);
}

Status SetSyncSFTPAuth(const std::string& root, std::string_view id, std::string_view username,
                       std::string_view password, std::string_view auth_mode, std::string_view identity_file,
                       std::string_view key_passphrase) {
  std::string table = "sync.credentials." + ZAR_TRY(syncID(id, kEmptyCredential));
  ZAR_CHECK(setLogin(root, table, username, password));
  ZAR_CHECK(SetString(root, table, "auth_mode", auth_mode));
  ZAR_CHECK(SetString(root, table, "identity_file", identity_file));
  return SetString(root, table, "key_passphrase", key_passphrase);
}

Status SetSyncListenerKey(const std::string& root, std::string_view id, std::string_view key) {
  std::string table = "sync.listeners." + ZAR_TRY(syncID(id, kEmptyListener));
  return SetString(root, table, "key", key);
}

Status RemoveSyncCredential(const std::string& root, std::string_view id) {
  return RemoveTable(root, "sync.credentials." + ZAR_TRY(syncID(id, kEmptyCredential)));
}

Status RemoveSyncListener(const std::string& root, std::string_view id) {
  return RemoveTable(root, "sync.listeners." + ZAR_TRY(syncID(id, kEmptyListener)));
}

}  // namespace zar::config
