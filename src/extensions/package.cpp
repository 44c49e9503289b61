#include "extensions/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/names.h"
#include "net/http.h"
#include "zip/zip.h"

namespace zar::extensions {

namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kPluginRefusal = "archive is an ZAR Plugin package; use the Plugins page";
constexpr size_t kChunk = 64 * 1024;

std::string toSlash(std::string_view s) { return base::ToSlash(s); }

bool isPackageFilename(std::string_view name) {
  const std::string lower = base::ToLowerString(name);
  return lower.ends_with(kPackageExt) || lower.ends_with(".zip");
}

// A fresh temporary name in dir: prefix, 16 random hex digits, suffix; created
// exclusively, so two operations never share one.
Result<std::pair<int, std::string>> createTemp(const std::string& dir, std::string_view prefix,
                                               std::string_view suffix, mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto hex = ZAR_TRY(base::RandomHex(16));
    std::string path = base::Join(dir, std::string(prefix) + hex + std::string(suffix));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::make_pair(fd, std::move(path));
    if (errno != EEXIST) return Fail(base::OsErr("open", path, errno));
  }
  return Fail(base::OsErr("open", base::Join(dir, std::string(prefix) + "*"), EEXIST));
}

Status closeFd(int fd, const std::string& path) {
  if (::close(fd) != 0) return Fail(base::OsErr("close", path, errno));
  return {};
}

Status writeAll(int fd, const std::string& path, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(base::OsErr("remove", path, errno));
  return {};
}

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(base::OsErr("rename", from, errno));
  return {};
}

// Why a member name cannot be unpacked as it stands: empty when it can.
enum class NameFault { None, Escapes, NotCanonical };

NameFault memberNameFault(const std::string& normalised) {
  const std::string& n = normalised;
  if (n.empty() || n == ".." || n.starts_with("../") || n.find('\0') != std::string::npos ||
      (n.size() >= 3 && n[1] == ':' && n[2] == '/') || n.starts_with("//")) {
    return NameFault::Escapes;
  }
  // A directory member's one trailing slash is its ordinary form, not a second spelling.
  std::string_view body = n;
  if (body.size() > 1 && body.ends_with('/')) body.remove_suffix(1);
  if (base::Clean(body) != body) return NameFault::NotCanonical;
  return NameFault::None;
}

bool isSymlink(const zip::ZipEntry& e) { return S_ISLNK(e.UnixMode()); }

bool isDirMember(const zip::ZipEntry& e, const std::string& normalised) {
  return e.IsDir() || normalised.ends_with('/');
}

Result<std::string> readManifestMember(const zip::ZipArchive& zip, const zip::ZipEntry& entry) {
  auto member = ZAR_TRY(zip.Open(entry));
  std::string bytes;
  char buf[kChunk];
  // One byte past the bound tells a manifest that is too large from one that fits.
  while (bytes.size() <= kMaxManifestBytes) {
    const size_t want = std::min(sizeof buf, kMaxManifestBytes + 1 - bytes.size());
    const size_t n = ZAR_TRY(member.Read(buf, want));
    if (n == 0) return bytes;
    bytes.append(buf, n);
  }
  return Fail(Errorf("manifest exceeds %d bytes", kMaxManifestBytes));
}

Result<PackageInfo> inspectOpened(const std::string& path) {
  auto opened = zip::ZipArchive::Open(path);
  if (!opened) return Fail(Errorf("invalid ZIP: %w", opened.error()));
  const zip::ZipArchive& zip = **opened;

  std::set<std::string> seen;
  std::set<std::string> files;
  int64_t expanded = 0;
  std::optional<std::string> manifest_text;
  for (const zip::ZipEntry& e : zip.Entries()) {
    const std::string name = toSlash(e.Name);
    switch (memberNameFault(name)) {
      case NameFault::Escapes: return Fail(Errorf("archive path %q escapes package", e.Name));
      case NameFault::NotCanonical: return Fail(Errorf("archive path %q is not canonical", e.Name));
      case NameFault::None: break;
    }
    const bool dir = isDirMember(e, name);
    // A folder and a file of one name would meet when unpacked.
    std::string key = name;
    if (dir && key.size() > 1 && key.ends_with('/')) key.pop_back();
    if (!seen.insert(key).second) return Fail(Errorf("archive contains duplicate path %q", name));
    if (isSymlink(e)) return Fail(Errorf("archive symlink %q is not allowed", name));
    if (dir) continue;
    if (e.UncompressedSize > static_cast<uint64_t>(kMaxPackageMemberBytes)) {
      return Fail(Errorf("archive member %q exceeds %d bytes", name, kMaxPackageMemberBytes));
    }
    if (e.UncompressedSize > static_cast<uint64_t>(kMaxPackageExpandedBytes - expanded)) {
      return Fail(Errorf("archive expanded size exceeds %d bytes", kMaxPackageExpandedBytes));
    }
    expanded += static_cast<int64_t>(e.UncompressedSize);
    files.insert(name);
    if (name == kManifestName) manifest_text = ZAR_TRY(readManifestMember(zip, e));
  }
  if (zip.Entries().size() > kMaxPackageEntries) {
    return Fail(Errorf("archive contains more than %d entries", kMaxPackageEntries));
  }
  if (!manifest_text) return Fail(Errorf("archive is missing %s", kManifestName));

  Manifest m;
  if (auto st = json::Decode(*manifest_text, m); !st) return Fail(Errorf("invalid manifest JSON: %w", st.error()));
  // Before any manifest rule: a plugin package gets the one answer that sends the user
  // to the right page, not a complaint about its schema.
  if (m.Schema.find("plugin") != std::string::npos) return Fail(std::string(kPluginRefusal));
  ZAR_CHECK(validateManifest(m));
  if (!files.contains(toSlash(m.Main))) return Fail(Errorf("manifest main %q is missing from archive", m.Main));
  for (const std::string& s : m.Styles) {
    if (!files.contains(toSlash(s))) return Fail(Errorf("manifest style %q is missing from archive", s));
  }
  for (const Viewer& v : m.Viewers) {
    if (!files.contains(toSlash(v.Entry))) {
      return Fail(Errorf("manifest viewer %q entry %q is missing from archive", v.ID, v.Entry));
    }
  }
  PackageInfo info;
  info.ID = m.ID;
  info.Name = m.Name;
  info.Version = m.Version;
  info.Description = m.Description;
  info.Entries = static_cast<int64_t>(files.size());
  info.ExpandedBytes = expanded;
  info.Views = m.Views;
  info.Viewers = m.Viewers;
  info.NetworkOrigins = m.NetworkOrigins;
  info.PluginRequirements = m.PluginRequirements;
  info.Path = path;
  return info;
}

PackageStage stageRecord(std::string_view token, const std::string& path, PackageInfo info, std::string digest) {
  PackageStage stage;
  stage.Token = std::string(token);
  stage.ExpiresAt = base::Time::Now().Add(kStageLifetime);
  stage.ArchiveDigest = digest;
  info.Filename = base::Base(path);
  info.ArchiveDigest = std::move(digest);
  info.State = "staged";
  info.Path = path;
  stage.Info = std::move(info);
  stage.Path = path;
  return stage;
}

// Abandoned uploads of up to 32 MiB each would otherwise pile up in the staging folder.
void sweepStaleStages(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  const int64_t cutoff = base::Time::Now().Add(-kStageSweepAge).UnixNano();
  for (const base::DirEntry& e : *entries) {
    if (e.type != base::FileType::Regular) continue;
    const bool stage = e.name.starts_with("stg-") && e.name.ends_with(kPackageExt);
    const bool upload = e.name.starts_with(".upload-") && e.name.ends_with(".tmp");
    if (!stage && !upload) continue;
    const std::string path = base::Join(dir, e.name);
    auto info = base::Lstat(path);
    if (info && info->IsRegular() && info->mtime_ns < cutoff) (void)::unlink(path.c_str());
  }
}

Result<std::string> writeUpload(const std::string& dir, net::BodyReader& upload, std::string& digest) {
  auto [fd, tmp] = ZAR_TRY(createTemp(dir, ".upload-", ".tmp", 0600));
  base::Sha256 sha;
  int64_t total = 0;
  Status copied;
  char buf[kChunk];
  while (copied && total <= kMaxPackageBytes) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, kMaxPackageBytes + 1 - total));
    auto n = upload.Read(buf, want);
    if (!n) {
      copied = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    sha.Update(std::string_view(buf, *n));
    copied = writeAll(fd, tmp, buf, *n);
    total += static_cast<int64_t>(*n);
  }
  Status closed = closeFd(fd, tmp);
  Status st = !copied ? copied : closed;
  if (st && total > kMaxPackageBytes) st = Fail(Errorf("extension package exceeds %d compressed bytes", kMaxPackageBytes));
  if (!st) {
    (void)::unlink(tmp.c_str());
    return Fail(st.error());
  }
  digest = "sha256:" + sha.FinalHex();
  return tmp;
}

// Puts the previous release back in place of a new runtime folder.
void restorePrevious(const std::string& current, const std::string& old, bool had_previous) {
  (void)base::RemoveAll(current);
  if (had_previous) (void)::rename(old.c_str(), current.c_str());
}

// An installation of the folder current stopped (the process died) with the previous
// release still at old. Without current it stopped between its two renames: the previous
// release goes back. With both, it stopped around its confirmation: the new release
// stays only when the registry already records the archive now in place.
Status settleInterrupted(const std::string& current, const std::string& old, const std::string& archive,
                         std::string_view recorded_digest) {
  if (!base::Exists(current)) return renamePath(old, current);
  auto digest = digestFile(archive);
  if (digest && *digest == recorded_digest) return base::RemoveAll(old);
  ZAR_CHECK(base::RemoveAll(current));
  return renamePath(old, current);
}

bool entryNamed(const RegistryFile& registry, std::string_view id) {
  return std::any_of(registry.Extensions.begin(), registry.Extensions.end(),
                     [&](const RegistryExtension& e) { return e.ID == id; });
}

}  // namespace

std::string PackagesPath(const std::string& root) { return base::Join(RootPath(root), "packages"); }

std::string InstalledPath(const std::string& root) { return base::Join(RootPath(root), "installed"); }

std::string StagingPath(const std::string& root) { return base::Join(root, ".zevarizov", "extensions", "staging"); }

std::string StagePath(const std::string& root, std::string_view token) {
  if (token.empty() || token.find_first_of("/\\") != std::string_view::npos) return "";
  return base::Join(StagingPath(root), std::string(token) + std::string(kPackageExt));
}

Result<PackageInfo> inspectArchive(const std::string& path) {
  auto info = ZAR_TRY(base::Stat(path));
  if (!info.IsRegular()) return Fail("package is not a regular file");
  if (info.size > kMaxPackageBytes) {
    return Fail(Errorf("extension package exceeds %d compressed bytes", kMaxPackageBytes));
  }
  return inspectOpened(path);
}

Status extractArchive(const std::string& archive, const std::string& dest) {
  auto opened = zip::ZipArchive::Open(archive);
  if (!opened) return Fail(Errorf("invalid ZIP: %w", opened.error()));
  const zip::ZipArchive& zip = **opened;
  int64_t written = 0;
  std::vector<char> buf(kChunk);
  for (const zip::ZipEntry& e : zip.Entries()) {
    const std::string name = toSlash(e.Name);
    const std::string target = base::Join(dest, name);
    // Folders are checked as well: unpacking must stay inside dest whatever the
    // inspection before it let through.
    if (!withinRoot(dest, target)) return Fail(Errorf("archive path %q escapes package", name));
    if (isDirMember(e, name)) {
      ZAR_CHECK(base::MkdirAll(target, 0755));
      continue;
    }
    if (isSymlink(e)) return Fail(Errorf("archive symlink %q is not allowed", name));
    ZAR_CHECK(base::MkdirAll(base::Dir(target), 0755));
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(base::OsErr("open", target, errno));
    auto copy = [&]() -> Status {
      auto member = ZAR_TRY(zip.Open(e));
      int64_t member_bytes = 0;
      for (;;) {
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(buf.size(), kMaxPackageMemberBytes + 1 - member_bytes));
        if (want == 0) return Fail(Errorf("archive member %q exceeds %d bytes", name, kMaxPackageMemberBytes));
        const size_t n = ZAR_TRY(member.Read(buf.data(), want));
        if (n == 0) return {};
        member_bytes += static_cast<int64_t>(n);
        written += static_cast<int64_t>(n);
        if (member_bytes > kMaxPackageMemberBytes) {
          return Fail(Errorf("archive member %q exceeds %d bytes", name, kMaxPackageMemberBytes));
        }
        if (written > kMaxPackageExpandedBytes) {
          return Fail(Errorf("archive expanded size exceeds %d bytes", kMaxPackageExpandedBytes));
        }
        ZAR_CHECK(writeAll(fd, target, buf.data(), n));
      }
    };
    Status copied = copy();
    Status closed = closeFd(fd, target);
    ZAR_CHECK(copied);
    ZAR_CHECK(closed);
  }
  return {};
}

bool withinRoot(const std::string& root, const std::string& path) {
  auto abs_root = base::Abs(root);
  auto abs_path = base::Abs(path);
  if (!abs_root || !abs_path) return false;
  if (*abs_path == *abs_root) return true;
  const std::string prefix = *abs_root == "/" ? "/" : *abs_root + "/";
  return abs_path->starts_with(prefix);
}

Result<std::string> digestFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  base::Sha256 sha;
  char buf[kChunk];
  int64_t left = kMaxPackageBytes + 1;
  while (left > 0) {
    ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(sizeof buf, left)));
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return Fail(base::OsErr("read", path, code));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf, static_cast<size_t>(n)));
    left -= n;
  }
  ::close(fd);
  return "sha256:" + sha.FinalHex();
}

Status copyFile(const std::string& source, int out) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::OsErr("open", source, errno));
  char buf[kChunk];
  int64_t left = kMaxPackageBytes + 1;
  Status st;
  while (st && left > 0) {
    ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(sizeof buf, left)));
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(base::OsErr("read", source, errno));
      break;
    }
    if (n == 0) break;
    st = writeAll(out, source, buf, static_cast<size_t>(n));
    left -= n;
  }
  ::close(fd);
  return st;
}

Result<std::string> randomToken() {
  auto hex = ZAR_TRY(base::RandomHex(36));
  return "stg-" + hex;
}

Result<PackageStage> StagePackage(const std::string& root, net::BodyReader* upload) {
  if (upload == nullptr) return Fail("extension package: nil upload");
  const std::string dir = StagingPath(root);
  ZAR_CHECK(base::MkdirAll(dir, 0700));
  sweepStaleStages(dir);
  auto token = ZAR_TRY(randomToken());
  std::string digest;
  auto tmp = ZAR_TRY(writeUpload(dir, *upload, digest));
  const std::string path = StagePath(root, token);
  if (auto st = renamePath(tmp, path); !st) {
    (void)::unlink(tmp.c_str());
    return Fail(st.error());
  }
  auto info = inspectArchive(path);
  if (!info) {
    (void)::unlink(path.c_str());
    return Fail(info.error());
  }
  return stageRecord(token, path, std::move(*info), std::move(digest));
}

Result<PackageStage> InspectStage(const std::string& root, std::string_view token) {
  const std::string path = StagePath(root, token);
  if (path.empty()) return Fail("extension package: invalid stage token");
  auto info = ZAR_TRY(inspectArchive(path));
  auto digest = ZAR_TRY(digestFile(path));
  return stageRecord(token, path, std::move(info), std::move(digest));
}

Result<std::vector<PackageInfo>> DiscoverPackages(const std::string& root, const RegistryFile& registry) {
  const std::string dir = PackagesPath(root);
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (!entries.error().Is(base::ErrNotExist)) return Fail(entries.error());
    entries = std::vector<base::DirEntry>{};
  }
  std::map<std::string, const RegistryExtension*, std::less<>> installed;
  for (const RegistryExtension& e : registry.Extensions) {
    if (!e.Package.empty()) installed[e.ID] = &e;
  }
  std::vector<PackageInfo> out;
  for (const base::DirEntry& entry : *entries) {
    if (entry.IsDir() || !isPackageFilename(entry.name)) continue;
    const std::string path = base::Join(dir, entry.name);
    PackageInfo info;
    auto inspected = inspectArchive(path);
    std::optional<Error> failure;
    std::string digest;
    if (inspected) {
      info = std::move(*inspected);
      auto d = digestFile(path);
      if (d) {
        digest = std::move(*d);
      } else {
        failure = d.error();
      }
    } else {
      failure = inspected.error();
    }
    info.Filename = entry.name;
    info.Path = path;
    if (failure) {
      info.State = "invalid";
      info.Error = failure->Message();
      out.push_back(std::move(info));
      continue;
    }
    info.ArchiveDigest = digest;
    info.State = "available";
    if (auto it = installed.find(info.ID); it != installed.end()) {
      const RegistryExtension& e = *it->second;
      if (e.ArchiveDigest == digest && e.Package == entry.name) {
        info.State = "installed";
        info.Enabled = e.Enabled;
      } else {
        info.State = "update-available";
      }
    }
    out.push_back(std::move(info));
  }
  for (const RegistryExtension& e : registry.Extensions) {
    if (!ArchiveMissing(root, e)) continue;
    PackageInfo info;
    info.Filename = e.Package;
    info.ID = e.ID;
    info.Version = e.Version;
    info.ArchiveDigest = e.ArchiveDigest;
    info.State = "missing";
    info.Error = Errorf(kArchiveMissing, e.Package).Message();
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const PackageInfo& a, const PackageInfo& b) { return a.Filename < b.Filename; });
  return out;
}

Result<std::string> confinedFolder(const std::string& root, const std::string& dir) {
  const std::string real_root = ZAR_TRY(base::EvalSymlinks(root));
  const std::string abs = ZAR_TRY(base::Abs(dir));
  return files::ConfineToVolume(real_root, base::Join(real_root, ".zevarizov"), abs);
}

Result<PackageInfo> InstallPackage(const std::string& root, std::string_view id, const std::string& archive,
                                   std::string_view expected_digest, const InstallConfirm& confirm) {
  ZAR_CHECK(validateID(id));
  if (archive.empty()) return Fail("extension package: source is required");
  auto info = ZAR_TRY(inspectArchive(archive));
  if (info.ID != id) return Fail(Errorf("package id %q does not match requested extension %q", info.ID, id));
  auto digest = ZAR_TRY(digestFile(archive));
  if (!expected_digest.empty() && digest != expected_digest) return Fail("package digest changed while installing");

  // Both folders are resolved before anything is made in them: whoever writes the
  // project can plant a link there, and a write must not follow it out.
  const std::string installed = ZAR_TRY(confinedFolder(root, InstalledPath(root)));
  const std::string packages = ZAR_TRY(confinedFolder(root, PackagesPath(root)));
  ZAR_CHECK(base::MkdirAll(installed, 0755));
  std::string unpack = base::Join(installed, ".install-XXXXXX");
  if (::mkdtemp(unpack.data()) == nullptr) return Fail(base::OsErr("mkdir", unpack, errno));
  // Owns the unpacked folder until it is renamed into place.
  struct Removal {
    std::string path;
    ~Removal() {
      if (!path.empty()) (void)base::RemoveAll(path);
    }
  } unpacked{unpack};
  if (::chmod(unpack.c_str(), 0755) != 0) return Fail(base::OsErr("chmod", unpack, errno));
  ZAR_CHECK(extractArchive(archive, unpack));

  ZAR_CHECK(base::MkdirAll(packages, 0755));
  auto [fd, copy] = ZAR_TRY(createTemp(packages, ".package-", ".tmp", 0644));
  Removal copied{copy};
  Status written = copyFile(archive, fd);
  Status closed = closeFd(fd, copy);
  ZAR_CHECK(written);
  ZAR_CHECK(closed);

  const std::string current = base::Join(installed, id);
  const std::string old = current + ".old";
  // A previous release that a crash left aside is the one to keep should this
  // installation fail in turn.
  if (!base::Exists(current)) (void)::rename(old.c_str(), current.c_str());
  (void)base::RemoveAll(old);

  // The archive goes first, the runtime folder after it: a process killed in between
  // leaves the previous folder and the registry's record with the new archive, and
  // settling gives the archive its second name back (ReconcileMissingPackages). Were the
  // folder first, a kill before the archive's rename would leave new code beside the
  // archive the registry records, which settling would take for a confirmed update.
  const std::string kept = base::Join(packages, std::string(id) + std::string(kPackageExt));
  // A second name for the archive being replaced, so that a refused confirmation gives
  // the registry back the very archive it records.
  std::string previous_archive;
  if (base::Exists(kept)) {
    auto hex = base::RandomHex(16);
    std::string name = hex ? base::Join(packages, ".package-" + *hex + ".prev") : "";
    if (!name.empty() && ::link(kept.c_str(), name.c_str()) == 0) previous_archive = std::move(name);
  }
  Removal previous{previous_archive};
  ZAR_CHECK(renamePath(copy, kept));
  copied.path.clear();
  auto restoreArchive = [&] {
    if (!previous_archive.empty()) {
      if (::rename(previous_archive.c_str(), kept.c_str()) == 0) previous.path.clear();
    } else {
      (void)::unlink(kept.c_str());
    }
  };

  const bool had_previous = base::Exists(current);
  if (had_previous) {
    if (auto st = renamePath(current, old); !st) {
      restoreArchive();
      return Fail(st.error());
    }
  }
  if (auto st = renamePath(unpack, current); !st) {
    if (had_previous) (void)::rename(old.c_str(), current.c_str());
    restoreArchive();
    return Fail(st.error());
  }
  unpacked.path.clear();

  info.Filename = base::Base(kept);
  info.ArchiveDigest = digest;
  info.State = "installed";
  info.Path = kept;
  if (confirm) {
    if (auto st = confirm(info); !st) {
      restorePrevious(current, old, had_previous);
      restoreArchive();
      return Fail(st.error());
    }
  }
  (void)base::RemoveAll(old);
  // A package installed from another name in the package folder ends up under its id alone.
  if (base::Dir(archive) == PackagesPath(root) && base::Base(archive) != base::Base(kept)) {
    (void)::unlink(base::Join(packages, base::Base(archive)).c_str());
  }
  return info;
}

Status RemovePackageFiles(const std::string& root, std::string_view id, std::string_view package_filename) {
  ZAR_CHECK(validateID(id));
  if (!package_filename.empty() && (package_filename.find_first_of("/\\") != std::string_view::npos ||
                                    package_filename.find("..") != std::string_view::npos)) {
    return Fail("invalid extension package filename");
  }
  const std::string installed = ZAR_TRY(confinedFolder(root, InstalledPath(root)));
  const std::string packages = ZAR_TRY(confinedFolder(root, PackagesPath(root)));
  ZAR_CHECK(base::RemoveAll(base::Join(installed, id)));
  const std::string own = std::string(id) + std::string(kPackageExt);
  ZAR_CHECK(removeFile(base::Join(packages, own)));
  if (!package_filename.empty() && package_filename != own) {
    ZAR_CHECK(removeFile(base::Join(packages, package_filename)));
  }
  return {};
}

Status ReconcileMissingPackages(const std::string& root, const RegistryFile& registry) {
  // Settling moves and removes folders: when a link leads the runtime folder out of the
  // project there is nothing of ours to settle there, and the listing goes on without.
  auto installed = confinedFolder(root, InstalledPath(root));
  auto packages = confinedFolder(root, PackagesPath(root));
  if (!installed || !packages) return {};
  for (const RegistryExtension& e : registry.Extensions) {
    if (e.Source != "package" || e.Package.empty()) continue;
    const std::string current = base::Join(*installed, e.ID);
    const std::string old = current + ".old";
    // Unless another extension's id is exactly that name, <id>.old is a previous release
    // that an installation stopped short of dropping.
    if (auto o = base::Lstat(old); o && o->IsDir() && !entryNamed(registry, e.ID + ".old")) {
      ZAR_CHECK(settleInterrupted(current, old, base::Join(*packages, e.Package), e.ArchiveDigest));
    }
  }
  // The folders settled, an archive's second name goes back where the registry still
  // records it; every other temporary an installation left is dropped.
  auto kept_names = base::ReadDir(*packages);
  if (kept_names) {
    for (const base::DirEntry& f : *kept_names) {
      if (!f.name.starts_with(".package-")) continue;
      const std::string path = base::Join(*packages, f.name);
      if (f.name.ends_with(".prev") && f.type == base::FileType::Regular) {
        auto prev = inspectArchive(path);
        auto digest = digestFile(path);
        const RegistryExtension* entry = nullptr;
        for (const RegistryExtension& e : registry.Extensions) {
          if (prev && e.ID == prev->ID && e.Source == "package" && !e.Package.empty()) entry = &e;
        }
        if (entry != nullptr && digest && *digest == entry->ArchiveDigest) {
          const std::string kept = base::Join(*packages, entry->Package);
          auto now = digestFile(kept);
          if (!now || *now != entry->ArchiveDigest) {
            ZAR_CHECK(renamePath(path, kept));
            continue;
          }
        }
      }
      ZAR_CHECK(base::RemoveAll(path));
    }
  }
  if (auto unpacking = base::ReadDir(*installed)) {
    for (const base::DirEntry& f : *unpacking) {
      if (f.name.starts_with(".install-")) ZAR_CHECK(base::RemoveAll(base::Join(*installed, f.name)));
    }
  }
  return {};
}

bool ArchiveMissing(const std::string& root, const RegistryExtension& entry) {
  if (entry.Source != "package" || entry.Package.empty()) return false;
  auto st = base::Lstat(base::Join(PackagesPath(root), entry.Package));
  return !st && st.error().Is(base::ErrNotExist);
}

}  // namespace zar::extensions
