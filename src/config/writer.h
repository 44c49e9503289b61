// The line-patching writer of .zevarizov/config.toml: single keys, whole tables
// and the sync credential and listener tables are changed in the text, keeping
// every comment and the layout of everything else. Every writer of the file holds
// the configuration lock (process-wide mutex plus an flock on
// .zevarizov/config.lock) from its read to the rename of the new text, so writers
// in different threads and processes never lose each other's patches. Thread-safe.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zar::config {

// Sets key = "value" in the first [table] of config.toml, creating the file, the
// table or the key as needed. Table and key are trimmed; the value is written as given.
// The table is a dotted name whose parts may be quoted keys; a header that names the
// same keys in another spelling is the same table.
Status SetString(const std::string& root, std::string_view table, std::string_view key, std::string_view value);
// One key = "value" of one table, as SetString writes it.
struct StringSetting {
  std::string_view Table, Key, Value;
};
// Every setting as SetString writes it, in order, in one edit of config.toml (one
// temporary file and one rename): a refused name or a failed write leaves the file as it was.
Status SetStrings(const std::string& root, std::initializer_list<StringSetting> settings);
// Removes the first [table] header and its section; a missing file or table is no error.
Status RemoveTable(const std::string& root, std::string_view table);

// The sync setters trim the id and write it as a bare key when it is one, else as a
// quoted key ([sync.credentials."s3.backup"]); an id with a control character is refused.
// access_key and secret_key of [sync.credentials.<id>].
Status SetSyncCredential(const std::string& root, std::string_view id, std::string_view access_key,
                         std::string_view secret_key);
// key of [sync.credentials.<id>] (HTTP-folder remotes).
Status SetSyncHTTPFolderKey(const std::string& root, std::string_view id, std::string_view key);
// username and password of [sync.credentials.<id>].
Status SetSyncLogin(const std::string& root, std::string_view id, std::string_view username,
                    std::string_view password);
// The login plus auth_mode, identity_file and key_passphrase of [sync.credentials.<id>].
Status SetSyncSFTPAuth(const std::string& root, std::string_view id, std::string_view username,
                       std::string_view password, std::string_view auth_mode, std::string_view identity_file,
                       std::string_view key_passphrase);
// key of [sync.listeners.<id>].
Status SetSyncListenerKey(const std::string& root, std::string_view id, std::string_view key);
// Removes [sync.credentials.<id>].
Status RemoveSyncCredential(const std::string& root, std::string_view id);
// Removes [sync.listeners.<id>].
Status RemoveSyncListener(const std::string& root, std::string_view id);

// The one quoting of every text value written into config.toml: a TOML basic
// string, so Load reads back exactly the value (invalid UTF-8 becomes U+FFFD).
std::string QuoteTOML(std::string_view value);

// The configuration lock, held by every read-patch-write of config.toml. Acquire
// takes the process-wide mutex, then an exclusive flock on .zevarizov/config.lock;
// release is in the reverse order when the object goes away. With create_dir,
// .zevarizov is created first (0755); without it a missing .zevarizov means there
// is nothing to protect and only the mutex is held.
class ConfigLock {
 public:
  static Result<ConfigLock> Acquire(const std::string& root, bool create_dir);
  ConfigLock(ConfigLock&&) noexcept;
  ConfigLock& operator=(ConfigLock&&) noexcept;
  ~ConfigLock();

 private:
  struct State;
  explicit ConfigLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;  // null only after a move
};

// <root>/.zevarizov/config.toml.
std::string ConfigPath(const std::string& root);
// The current text of config.toml; a missing file gives the empty text. Bounded read.
Result<std::string> ReadConfigText(const std::string& root);
// Replaces config.toml with text through a temporary file in .zevarizov and one
// atomic rename; the new file has mode 0600 since it may hold secrets. Call with
// the ConfigLock held.
Status ReplaceConfigFile(const std::string& root, std::string_view text);

}  // namespace zar::config
