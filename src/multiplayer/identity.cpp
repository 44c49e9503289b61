#include "multiplayer/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/ed25519.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/targz.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "net/url.h"

namespace zar::multiplayer {
namespace {

constexpr size_t kKeySize = 64;
constexpr size_t kMaxDisplayName = 100;
// Far above any display name, so a stray large file is refused rather than read whole.
constexpr size_t kDisplayFileLimit = 64 * 1024;
constexpr std::string_view kInvitePrefix = "zar://join/";
constexpr std::string_view kInviteMarker = "/invite/";

const char* const kNotAbsolute = "multiplayer: identity folder must be an absolute path";

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Result<std::string> absoluteFolder(std::string_view folder) {
  std::string clean = base::Clean(folder);
  if (!base::IsAbs(clean)) return Fail(kNotAbsolute);
  return clean;
}

Status makeIdentityFolder(const std::string& folder) {
  if (auto st = base::MkdirAll(folder, 0700); !st) {
    return Fail(Errorf("multiplayer: cannot create identity folder %s: %w", folder, st.error()));
  }
  return {};
}

// A new key written whole to a temporary file and then moved to path without
// replacing anything, so no reader ever sees half a key and a key another process
// placed first is kept: that key may already be a member of rooms.
Status createKeyFile(const std::string& path, std::string_view key) {
  const std::string tmp = base::AtomicTempPath(path, base::AtomicTempSuffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::OsErr("open", tmp, errno));
  Status st = base::WriteAllFd(fd, key, tmp);
  if (st && ::fchmod(fd, 0600) != 0) st = Fail(base::OsErr("chmod", tmp, errno));
  if (st && ::fsync(fd) != 0) st = Fail(base::OsErr("fsync", tmp, errno));
  if (::close(fd) != 0 && st) st = Fail(base::OsErr("close", tmp, errno));
  if (st) st = base::RenameNoReplace(tmp, path);
  ::unlink(tmp.c_str());
  return st;
}

Result<std::string> readKeyFile(const std::string& path) {
  auto data = base::ReadFileLimited(path, kKeySize);
  if (!data && data.error().Is(base::ErrTooLarge)) return Fail(Errorf("multiplayer: invalid key file %s", path));
  if (!data) return data;
  if (data->size() != kKeySize) return Fail(Errorf("multiplayer: invalid key file %s", path));
  return data;
}

}  // namespace

std::string trimmedText(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

Identity::Identity(std::string folder, std::string person_seed, std::string device_seed)
    : Folder(std::move(folder)),
      PersonPublic(base::HexEncode(std::string_view(person_seed).substr(32))),
      DevicePublic(base::HexEncode(std::string_view(device_seed).substr(32))),
      personSeed(std::move(person_seed)),
      deviceSeed(std::move(device_seed)) {}

Result<std::string> loadOrCreateKey(const std::string& path) {
  auto existing = readKeyFile(path);
  if (existing || !existing.error().Is(base::ErrNotExist)) return existing;
  base::Ed25519KeyPair pair = ZAR_TRY(base::NewEd25519KeyPair());
  ZAR_CHECK(base::MkdirAll(base::Dir(path), 0700));
  if (auto st = createKeyFile(path, pair.PrivateKey); !st) {
    if (!st.error().Is(base::ErrExist)) return Fail(st.error());
    return readKeyFile(path);
  }
  return pair.PrivateKey;
}

Result<Identity> LoadOrCreateIdentity(std::string_view folder, std::string_view device_key_path) {
  const std::string dir = ZAR_TRY(absoluteFolder(folder));
  ZAR_CHECK(makeIdentityFolder(dir));
  std::string person = ZAR_TRY(loadOrCreateKey(base::Join(dir, "person.key")));
  std::string device = ZAR_TRY(loadOrCreateKey(std::string(device_key_path)));
  return Identity(dir, std::move(person), std::move(device));
}

Status ValidateDisplayName(std::string_view name) {
  std::string_view t = base::TrimUnicodeSpace(name);
  if (t.empty()) return Fail("multiplayer: display name must not be empty");
  if (base::RuneCount(t) > kMaxDisplayName) {
    return Fail(Errorf("multiplayer: display name must be at most %d characters", kMaxDisplayName));
  }
  if (t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Fail("multiplayer: display name must be a single line");
  }
  return {};
}

Result<std::string> LoadDisplayName(std::string_view folder) {
  const std::string path = base::Join(base::Clean(folder), "display.txt");
  auto data = base::ReadFileLimited(path, kDisplayFileLimit);
  if (!data && data.error().Is(base::ErrNotExist)) return std::string();
  if (!data) return Fail(Errorf("multiplayer: read display name: %w", data.error()));
  std::string name = trimmedText(*data);
  if (name.empty()) return name;
  ZAR_CHECK(ValidateDisplayName(name));
  return name;
}

Status SetDisplayName(std::string_view folder, std::string_view name) {
  const std::string dir = ZAR_TRY(absoluteFolder(folder));
  ZAR_CHECK(ValidateDisplayName(name));
  ZAR_CHECK(makeIdentityFolder(dir));
  const std::string path = base::Join(dir, "display.txt");
  const std::string content = trimmedText(name) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Status st;
  if (fd < 0) {
    st = Fail(base::OsErr("open", path, errno));
  } else {
    st = base::WriteAllFd(fd, content, path);
    if (::close(fd) != 0 && st) st = Fail(base::OsErr("close", path, errno));
  }
  if (!st) return Fail(Errorf("multiplayer: write display name: %w", st.error()));
  return {};
}

namespace {

Status addIdentityFileToTar(base::TarGzWriter& tw, const std::string& path, std::string_view name) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } hold{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(base::OsErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("multiplayer: %s is not a regular file", path));
  ZAR_CHECK(tw.WriteHeader(base::TarHeaderOf(st, name)));
  // The header promised st_size bytes: a file that changes meanwhile fails the entry.
  char buf[64 * 1024];
  int64_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::OsErr("read", path, errno));
    if (n == 0) return Fail(Errorf("multiplayer: %s changed while it was archived", path));
    ZAR_CHECK(tw.Write(std::string_view(buf, static_cast<size_t>(n))));
    left -= n;
  }
  return {};
}

Status writeIdentityArchive(int fd, const std::string& dir) {
  auto tw = ZAR_TRY(base::TarGzWriter::Open(fd));
  for (std::string_view name : {std::string_view("person.key"), std::string_view("display.txt")}) {
    const std::string path = base::Join(dir, name);
    auto info = base::Lstat(path);
    if (!info && info.error().Is(base::ErrNotExist)) continue;
    if (!info) return Fail(info.error());
    ZAR_CHECK(addIdentityFileToTar(*tw, path, name));
  }
  return tw->Close();
}

}  // namespace

Status BackupIdentity(std::string_view folder, std::string_view output) {
  const std::string dir = ZAR_TRY(absoluteFolder(folder));
  std::string out = trimmedText(output);
  if (out.empty()) return Fail("multiplayer: backup output path is required");
  out = ZAR_TRY(base::Abs(out));
  // An archive without the private key restores nothing: look before making the file.
  auto key = base::Lstat(base::Join(dir, "person.key"));
  if (!key && key.error().Is(base::ErrNotExist)) {
    return Fail(Errorf("multiplayer: identity folder %s has no person.key", dir));
  }
  if (!key) return Fail(key.error());
  ZAR_CHECK(base::MkdirAll(base::Dir(out), 0755));
  // The archive carries the private person key, so only its owner may read it.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::OsErr("open", out, errno));
  Status st = writeIdentityArchive(fd, dir);
  if (st && ::fchmod(fd, 0600) != 0) st = Fail(base::OsErr("chmod", out, errno));
  if (st && ::fsync(fd) != 0) st = Fail(base::OsErr("fsync", out, errno));
  if (::close(fd) != 0 && st) st = Fail(base::OsErr("close", out, errno));
  if (!st) ::unlink(out.c_str());
  return st;
}

Status ValidateIdentityBackupFolder(std::string_view folder) {
  const std::string dir = ZAR_TRY(absoluteFolder(folder));
  auto key = base::ReadFileLimited(base::Join(dir, "person.key"), kKeySize);
  if (!key && key.error().Is(base::ErrNotExist)) return Fail(Errorf("multiplayer: %s is missing person.key", dir));
  if (!key && !key.error().Is(base::ErrTooLarge)) return Fail(key.error());
  if (!key || key->size() != kKeySize) return Fail(Errorf("multiplayer: invalid person.key in %s", dir));
  std::string name = ZAR_TRY(LoadDisplayName(dir));
  if (!name.empty()) ZAR_CHECK(ValidateDisplayName(name));
  return {};
}

std::string FormatInviteURL(std::string_view hub_url, std::string_view token) {
  return std::string(kInvitePrefix) + net::PathSegmentEscape(withoutTrailingSlashes(trimmedText(hub_url))) +
         std::string(kInviteMarker) + trimmedText(token);
}

Result<InviteInput> ParseInviteInput(std::string_view input, std::string_view hub_url) {
  const std::string in = trimmedText(input);
  if (in.empty()) return Fail("multiplayer: invitation token is required");
  if (in.starts_with(kInvitePrefix)) {
    std::string_view rest = std::string_view(in).substr(kInvitePrefix.size());
    const size_t at = rest.rfind(kInviteMarker);
    if (at == std::string_view::npos) return Fail("multiplayer: invalid invitation URL");
    auto hub = net::PathUnescape(rest.substr(0, at));
    if (!hub) return Fail("multiplayer: invalid invitation URL");
    std::string token(rest.substr(at + kInviteMarker.size()));
    // A hub part of slashes alone names no hub either.
    std::string cleaned = withoutTrailingSlashes(*hub);
    if (cleaned.empty() || token.empty()) return Fail("multiplayer: invalid invitation URL");
    return InviteInput{std::move(cleaned), std::move(token)};
  }
  std::string hub = withoutTrailingSlashes(trimmedText(hub_url));
  if (hub.empty()) return Fail("multiplayer: --hub URL is required with a bare invitation token");
  return InviteInput{std::move(hub), in};
}

}  // namespace zar::multiplayer
