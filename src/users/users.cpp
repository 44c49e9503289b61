#include "users/users.h"

#include <sodium.h>

#include <array>
#include <mutex>

#include "base/dynlib.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace zar::users {

namespace {

constexpr std::array<std::string_view, 8> kCaps = {"read",    "write",  "execute",     "scan",
                                                   "vectors", "models", "plugins.run", "plugins.manage"};
constexpr uint32_t kArgonVersion = 19;
constexpr uint32_t kMemoryKiB = 19456;
constexpr uint32_t kPasses = 2;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr size_t kSessionKeyBytes = 32;
// The longest users.json or session.key we read; far above any real account list.
constexpr size_t kMaxFileBytes = 16 << 20;

bool knownCap(std::string_view c) {
  for (auto k : kCaps)
    if (k == c) return true;
  return false;
}

Error errUnknownCap(std::string_view c) { return Error("unknown capability " + std::string(c)); }

std::string configDir(const std::string& root) { return root + "/.zevarizov"; }

// crypto_pwhash's type without its attributes, which do not belong in a template argument.
using pwhashFunc = int (*)(unsigned char*, unsigned long long, const char*, unsigned long long, const unsigned char*,
                           unsigned long long, size_t, int);

// libsodium's password hash, from the library opened on the first use.
Result<pwhashFunc> loadPwhash() {
  base::DynLib lib = ZAR_TRY(base::DynLib::Open(ZAR_SODIUM_SONAME));
  decltype(&sodium_init) init = nullptr;
  pwhashFunc pwhash = nullptr;
  ZAR_CHECK(lib.Bind(init, "sodium_init"));
  ZAR_CHECK(lib.Bind(pwhash, "crypto_pwhash"));
  if (init() < 0) return Fail("users: libsodium failed to start");
  return pwhash;
}

// Argon2id with the fixed parameters, lanes = 1 (libsodium's only lane count).
Result<std::string> derive(std::string_view password, std::string_view salt) {
  static const Result<pwhashFunc> pwhash = loadPwhash();
  if (!pwhash) return Fail(pwhash.error());
  std::string key(kKeyBytes, '\0');
  if ((*pwhash)(reinterpret_cast<unsigned char*>(key.data()), key.size(), password.data(), password.size(),
                    reinterpret_cast<const unsigned char*>(salt.data()), kPasses,
                    static_cast<size_t>(kMemoryKiB) * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail("users: argon2id: out of memory");
  }
  return key;
}

std::string encodeHash(std::string_view salt, std::string_view key) {
  return Sprintf("$argon2id$v=%d$m=%d,t=%d,p=%d$%s$%s", kArgonVersion, kMemoryKiB, kPasses, kLanes,
                 base::Base64RawEncode(salt), base::Base64RawEncode(key));
}

struct Decoded {
  std::string salt, key;
};

std::optional<Decoded> decodeHash(std::string_view encoded) {
  std::vector<std::string> parts = base::Split(encoded, "$");
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") return std::nullopt;
  if (parts[2] != Sprintf("v=%d", kArgonVersion)) return std::nullopt;
  if (parts[3] != Sprintf("m=%d,t=%d,p=%d", kMemoryKiB, kPasses, kLanes)) return std::nullopt;
  auto salt = base::Base64RawDecode(parts[4]);
  auto key = base::Base64RawDecode(parts[5]);
  if (!salt || !key) return std::nullopt;
  return Decoded{std::move(*salt), std::move(*key)};
}

const std::string& dummyHash() {
  static const std::string h = [] {
    auto r = HashPassword("zar-dummy-password!");
    if (r) return *r;
    return encodeHash(std::string(kSaltBytes, '\0'), std::string(kKeyBytes, '\0'));
  }();
  return h;
}

}  // namespace

std::string Path(const std::string& root) { return configDir(root) + "/users.json"; }
std::string KeyPath(const std::string& root) { return configDir(root) + "/session.key"; }

Result<base::FileLock> Lock(const std::string& root) {
  // A lock file of its own: users.json itself is replaced by rename, so a lock on it
  // would be left behind on the old inode.
  ZAR_CHECK(base::MkdirAll(configDir(root), 0755));
  return base::FileLock::Acquire(configDir(root) + "/users.lock");
}

Result<File> Load(const std::string& root) {
  auto text = base::ReadFileLimited(Path(root), kMaxFileBytes);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return Fail(ErrNoUsers);
    return Fail(text.error());
  }
  File f;
  if (auto st = json::Decode(*text, f); !st) return Fail(Errorf("users.json: %w", st.error()));
  return f;
}

Status Save(const std::string& root, const File& f) {
  ZAR_CHECK(base::MkdirAll(configDir(root), 0755));
  std::string text = ZAR_TRY(json::EncodeIndentedLine(f));
  return base::WriteFileAtomic(Path(root), text, 0600);
}

bool Enabled(const std::string& root, std::optional<Error>* err) {
  if (err) err->reset();
  auto f = Load(root);
  if (!f) {
    if (f.error().Is(ErrNoUsers)) return false;
    if (err) *err = f.error();
    return true;
  }
  for (const User& u : f->Users)
    if (!u.Hash.empty()) return true;
  return false;
}

Status WriteAdmin(const std::string& root, std::string_view password) {
  File f;
  f.Users.push_back(User{.Name = "admin", .Role = "admin"});
  ZAR_CHECK(f.SetPassword("admin", password));
  // Hashed first: the lock is held only for the write.
  auto lock = ZAR_TRY(Lock(root));
  return Save(root, f);
}

Result<std::string> CheckName(std::string_view name) {
  std::string_view t = base::TrimUnicodeSpace(name);
  if (t.empty() || t.size() > 64) return Fail(ErrInvalidName);
  size_t i = 0;
  while (i < t.size()) {
    base::Rune r = base::DecodeRune(t.substr(i));
    bool ok = (r.width > 1 || r.cp != base::kRuneError) &&
              (base::IsLetter(r.cp) || base::IsDigit(r.cp) || r.cp == '-' || r.cp == '.' || r.cp == '_');
    if (!ok) return Fail(ErrInvalidName);
    i += r.width;
  }
  return std::string(t);
}

User* File::Lookup(std::string_view name) {
  for (User& u : Users)
    if (u.Name == name) return &u;
  return nullptr;
}

const User* File::Lookup(std::string_view name) const { return const_cast<File*>(this)->Lookup(name); }

Status File::Add(User u) {
  u.Name = ZAR_TRY(CheckName(u.Name));
  if (Lookup(u.Name)) return Fail(Errorf("%s: %w", u.Name, ErrUserExists));
  if (u.Role != "admin" && u.Allow.empty()) u.Allow = {"read"};
  Users.push_back(std::move(u));
  return {};
}

Status File::Remove(std::string_view name) {
  for (auto it = Users.begin(); it != Users.end(); ++it) {
    if (it->Name == name) {
      Users.erase(it);
      return {};
    }
  }
  return Fail(Errorf("%s: %w", name, ErrUserNotFound));
}

Status File::SetPassword(std::string_view name, std::string_view password) {
  if (password.empty()) return Fail(ErrEmptyPassword);
  User* u = Lookup(name);
  if (!u) return Fail(Errorf("%s: %w", name, ErrUserNotFound));
  u->Hash = ZAR_TRY(HashPassword(password));
  return {};
}

Result<User> File::Authenticate(std::string_view name, std::string_view password) const {
  const User* u = Lookup(name);
  if (!u || u->Hash.empty()) {
    // Same cost as a real check, so unknown names cannot be told apart by timing.
    (void)CheckPassword(dummyHash(), password);
    return Fail(ErrUnauthorized);
  }
  if (!CheckPassword(u->Hash, password)) return Fail(ErrUnauthorized);
  if (!Has(u->Capabilities(), "read")) return Fail(ErrNoRead);
  return *u;
}

Result<std::string> HashPassword(std::string_view password) {
  if (password.empty()) return Fail(ErrEmptyPassword);
  std::string salt = ZAR_TRY(base::RandomBytes(kSaltBytes));
  std::string key = ZAR_TRY(derive(password, salt));
  return encodeHash(salt, key);
}

bool CheckPassword(std::string_view encoded, std::string_view password) {
  auto d = decodeHash(encoded);
  if (!d) return false;
  auto key = derive(password, d->salt);
  if (!key) return false;
  return base::ConstantTimeEqual(*key, d->key);
}

std::string User::Fingerprint() const {
  if (Hash.empty()) return {};
  return base::HexEncode(base::Sha256Raw(Hash).substr(0, 8));
}

std::vector<Capability> User::Capabilities() const {
  if (Role == "admin") return AdminCapabilities();
  std::array<bool, kCaps.size()> set{};
  auto index = [](std::string_view c) -> int {
    for (size_t i = 0; i < kCaps.size(); ++i)
      if (kCaps[i] == c) return static_cast<int>(i);
    return -1;
  };
  for (const auto& a : Allow)
    if (int i = index(a); i >= 0) set[i] = true;
  if (set[index("write")]) set[index("read")] = true;
  if (set[index("plugins.manage")]) set[index("plugins.run")] = set[index("read")] = true;
  for (const auto& d : Deny)
    if (int i = index(d); i >= 0) set[i] = false;
  std::vector<Capability> out;
  for (size_t i = 0; i < kCaps.size(); ++i)
    if (set[i]) out.emplace_back(kCaps[i]);
  return out;
}

std::vector<Capability> AdminCapabilities() { return {kCaps.begin(), kCaps.end()}; }

Result<std::vector<Capability>> ParseCaps(const std::vector<std::string>& names) {
  std::vector<Capability> out;
  for (const auto& n : names) {
    if (!knownCap(n)) return Fail(errUnknownCap(n));
    if (!Has(out, n)) out.push_back(n);
  }
  return out;
}

bool Has(const std::vector<Capability>& caps, std::string_view cap) {
  for (const auto& c : caps)
    if (c == cap) return true;
  return false;
}

std::vector<std::string> Strings(const std::vector<Capability>& caps) { return caps; }

Result<std::string> LoadOrCreateKey(const std::string& root) {
  auto data = base::ReadFileLimited(KeyPath(root), kMaxFileBytes);
  if (data) {
    if (data->size() != kSessionKeyBytes)
      return Fail(Errorf("%s: want %d bytes, have %d", "session.key", kSessionKeyBytes, data->size()));
    return *data;
  }
  if (!data.error().Is(base::ErrNotExist)) return Fail(data.error());
  std::string key = ZAR_TRY(base::RandomBytes(kSessionKeyBytes));
  ZAR_CHECK(base::MkdirAll(configDir(root), 0755));
  ZAR_CHECK(base::WriteFileAtomic(KeyPath(root), key, 0600));
  return key;
}

}  // namespace zar::users
