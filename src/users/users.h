// The accounts of one project (.zevarizov/users.json), their Argon2id passwords and
// capabilities, and the session-cookie key (.zevarizov/session.key). File values are
// owned by one caller at a time; the free functions are safe from any thread. A change
// of the accounts is Lock, Load, change, Save, unlock, so that processes changing
// accounts at once never lose each other's change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/filelock.h"
#include "base/json.h"

namespace zar::users {

using Capability = std::string;

inline const Sentinel ErrNoUsers{"no users in .zevarizov/users.json; run zar user add admin --admin"};
inline const Sentinel ErrUserNotFound{"user not found"};
inline const Sentinel ErrUserExists{"user already exists"};
inline const Sentinel ErrUnauthorized{"unauthorized"};
inline const Sentinel ErrInvalidName{"invalid user name"};
inline const Sentinel ErrEmptyPassword{"password is empty"};
inline const Sentinel ErrNoRead{"user has no read capability"};

struct User {
  std::string Name;
  std::string Hash;
  std::string Role;
  std::vector<std::string> Allow;
  std::vector<std::string> Deny;

  // 16 hex digits derived from Hash (empty without one): a new password ends old sessions.
  std::string Fingerprint() const;
  // The account's capabilities in table order.
  std::vector<Capability> Capabilities() const;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &User::Name), json::Field("hash", &User::Hash, json::OmitEmpty),
                        json::Field("role", &User::Role, json::OmitEmpty),
                        json::Field("allow", &User::Allow, json::OmitEmpty),
                        json::Field("deny", &User::Deny, json::OmitEmpty));
  }
};

struct File {
  std::vector<User> Users;

  // The account with exactly this name, or null.
  User* Lookup(std::string_view name);
  const User* Lookup(std::string_view name) const;
  // Appends an account (name trimmed and checked; a non-admin without allow list gets "read").
  Status Add(User u);
  // Deletes the account with exactly this name.
  Status Remove(std::string_view name);
  // Stores a new Argon2id hash for the account.
  Status SetPassword(std::string_view name, std::string_view password);
  // The account when the password matches and it may read; ErrUnauthorized or ErrNoRead otherwise.
  Result<User> Authenticate(std::string_view name, std::string_view password) const;

  static constexpr auto JsonFields() { return json::Fields(json::Field("users", &File::Users, json::NullIfEmpty)); }
};

// <root>/.zevarizov/users.json
std::string Path(const std::string& root);
// <root>/.zevarizov/session.key
std::string KeyPath(const std::string& root);

// The lock of users.json across threads and processes (an flock on
// .zevarizov/users.lock, .zevarizov made when missing), held from a Load until the
// Save of the changed accounts is in place. Readers need none: Save renames.
Result<base::FileLock> Lock(const std::string& root);
// Reads users.json; ErrNoUsers when it does not exist.
Result<File> Load(const std::string& root);
// Writes users.json atomically with mode 0600.
Status Save(const std::string& root, const File& f);
// Whether sign-in is on: some account has a password. An unreadable or broken
// users.json puts its error into *err and counts as on, so that a damaged file
// never opens the project to everyone.
bool Enabled(const std::string& root, std::optional<Error>* err = nullptr);
// Replaces users.json with one administrator "admin" holding the password, under Lock.
Status WriteAdmin(const std::string& root, std::string_view password);
// The trimmed name when it is 1 to 64 bytes of letters, digits, '-', '.', '_'.
Result<std::string> CheckName(std::string_view name);

// The encoded Argon2id hash "$argon2id$v=19$m=19456,t=2,p=1$salt$key".
Result<std::string> HashPassword(std::string_view password);
// True when password matches the encoded hash (fixed parameters only).
bool CheckPassword(std::string_view encoded, std::string_view password);

// Every capability, in table order.
std::vector<Capability> AdminCapabilities();
// The known capabilities given, without repeats, in the given order.
Result<std::vector<Capability>> ParseCaps(const std::vector<std::string>& names);
bool Has(const std::vector<Capability>& caps, std::string_view cap);
std::vector<std::string> Strings(const std::vector<Capability>& caps);

// The 32-byte session key, created on first use.
Result<std::string> LoadOrCreateKey(const std::string& root);

}  // namespace zar::users
