// Package runtimes on disk: the per-release cache folder, its extraction with the
// inventory check, marker and revision, readiness, confinement, the lookup of a URL
// digest, and the warm-ups.
#include "plugins/contrib/package_runtimes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/fd.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "executable/jail.h"
#include "executable/package_runtime.h"
#include "files/index/paths.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/documents.h"
#include "plugins/contrib/executables.h"
#include "plugins/host/contributions_host.h"
#include "plugins/host/registry.h"
#include "zip/zip.h"

namespace zar::plugins::contrib {

namespace pc = zar::plugincontract;

namespace {

// One lock per content digest, made on first use and kept for the process: HTTP
// requests, preview refreshes and warm-ups may ask for one release at the same time,
// and only the first may extract.
std::shared_ptr<std::mutex> materializeLock(std::string_view content_digest) {
  static std::mutex table_mu;
  static std::unordered_map<std::string, std::shared_ptr<std::mutex>> table;
  std::lock_guard lock(table_mu);
  auto& slot = table[std::string(content_digest)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// What the signed inventory says of one member.
struct InventoryMember {
  int64_t Bytes = -1;
  std::string SHA256;
};

Error memberTampered(std::string_view name) {
  return pc::IssueError("plugin.member_tampered", "member " + base::Quote(name) + " does not match inventory");
}

// The archive's inventory by member path. The content digest and the signatures cover
// the inventory, not the archive, so every extracted byte is held against it.
Result<std::unordered_map<std::string, InventoryMember>> readRuntimeInventory(const std::string& archive_path) {
  std::string bytes = ZAR_TRY(pc::ReadPackageMember(archive_path, pc::kInventoryMember));
  auto doc = pc::schema::DecodeJSONDocument(bytes);
  if (!doc) return Fail(memberTampered(pc::kInventoryMember));
  std::unordered_map<std::string, InventoryMember> out;
  const pc::schema::Document* members = doc->Get("members");
  if (!members || !members->AsList()) return out;
  for (const pc::schema::Document& m : *members->AsList()) {
    const pc::schema::Document* path = m.Get("path");
    const pc::schema::Document* size = m.Get("bytes");
    const pc::schema::Document* sha = m.Get("sha256");
    if (!path || !path->AsText()) continue;
    InventoryMember im;
    if (size && size->AsInt()) im.Bytes = *size->AsInt();
    if (sha && sha->AsText()) im.SHA256 = *sha->AsText();
    out.emplace(*path->AsText(), std::move(im));
  }
  return out;
}

bool markerHolds(const std::string& cache_dir, std::string_view content_digest) {
  std::string marker = base::Join(cache_dir, kPackageRuntimeMarker);
  auto info = base::Lstat(marker);
  if (!info || !info->IsRegular()) return false;
  auto text = base::ReadFileLimited(marker, 4096);
  return text && base::TrimUnicodeSpace(*text) == base::TrimUnicodeSpace(content_digest);
}

// Copies one member into path, hashing it on the way and reading at most one byte
// more than the inventory allows. A file that does not match is removed again.
Status extractRuntimeMember(const zip::ZipArchive& zip, const zip::ZipEntry& entry, std::string_view name,
                            const InventoryMember& want, const std::string& path) {
  if (want.Bytes < 0 || want.SHA256.empty()) return Fail(memberTampered(name));
  // O_NOFOLLOW: a link planted at the name must not carry the write out of the folder.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  auto copied = [&]() -> Status {
    zip::ZipMember member = ZAR_TRY(zip.Open(entry));
    base::Sha256 sha;
    int64_t total = 0;
    std::string buf(1 << 16, '\0');
    for (;;) {
      size_t n = ZAR_TRY(member.Read(buf.data(), buf.size()));
      if (n == 0) break;
      total += static_cast<int64_t>(n);
      if (total > want.Bytes) return Fail(memberTampered(name));
      sha.Update(std::string_view(buf.data(), n));
      for (size_t off = 0; off < n;) {
        ssize_t w = ::write(fd.Get(), buf.data() + off, n - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return Fail(base::OsErr("write", path, errno));
        }
        off += static_cast<size_t>(w);
      }
    }
    if (total != want.Bytes || sha.FinalHex() != want.SHA256) return Fail(memberTampered(name));
    return {};
  }();
  if (!copied) {
    fd.Reset();
    if (copied.error().As<pc::PackageIssue>()) (void)::unlink(path.c_str());
    return copied;
  }
  if (::close(fd.Release()) != 0) return Fail(base::OsErr("close", path, errno));
  return {};
}

// Whether dir, its links resolved, still lies inside the resolved cache folder.
bool parentInside(const std::string& real_cache, const std::string& dir) {
  auto real = base::EvalSymlinks(dir);
  return real && files::WithinVolume(real_cache, *real);
}

Status extractRuntimeMembers(const std::string& cache_dir, const std::string& archive_path, std::string_view root) {
  auto zip = zip::ZipArchive::Open(archive_path);
  if (!zip) return pc::FailIssue("plugin.bad_archive", zip.error().Message());
  auto inventory = ZAR_TRY(readRuntimeInventory(archive_path));
  std::string real_cache = ZAR_TRY(base::EvalSymlinks(cache_dir));
  std::set<std::string> made_dirs;
  int extracted = 0;
  for (const zip::ZipEntry& entry : (*zip)->Entries()) {
    if (entry.IsDir()) continue;
    std::string name = base::ToSlash(entry.Name);
    if (!base::HasPrefix(name, root)) continue;
    std::string_view rel = std::string_view(name).substr(root.size());
    if (rel.empty() || rel.find("..") != std::string_view::npos) continue;
    std::string path = base::Join(cache_dir, rel);
    if (!files::WithinVolume(cache_dir, path) || path == cache_dir) return Fail(executable::ErrArtifactEscapes);
    std::string parent = base::Dir(path);
    if (made_dirs.insert(parent).second) {
      ZAR_CHECK(base::MkdirAll(parent, 0755));
      if (!parentInside(real_cache, parent)) return Fail(executable::ErrArtifactEscapes);
    }
    auto want = inventory.find(name);
    if (want == inventory.end()) return Fail(memberTampered(name));
    ZAR_CHECK(extractRuntimeMember(**zip, entry, name, want->second, path));
    extracted++;
  }
  if (extracted == 0) return pc::FailIssue("plugin.manifest_invalid", "runtime_root has no package members");
  return {};
}

// The fixed key of every revision: the same on every machine, so a revision names the
// runtime's content and nothing else.
std::string revisionKey() { return base::Sha256Raw("zar package runtime revision"); }

Result<std::string> fileSha256(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  base::Sha256 sha;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return sha.FinalRaw();
}

void writePackageRuntimeRevision(std::string_view project_root, const std::string& cache_dir,
                                 const std::string& archive_path, std::string_view content_digest,
                                 std::string_view runtime_root, Status& st) {
  std::string revision = computePackageRuntimeRevision(project_root, archive_path, content_digest, runtime_root);
  if (revision.empty()) return;
  st = base::WriteFileAtomic(base::Join(cache_dir, kPackageRuntimeRevisionFile), revision, 0644);
}

}  // namespace

std::string normalizeRuntimeRoot(std::string_view runtime_root) {
  std::string root(base::TrimUnicodeSpace(base::ToSlash(runtime_root)));
  if (!root.empty() && root.front() == '/') root.erase(0, 1);
  if (root.empty() || root.find("..") != std::string::npos) return {};
  if (root.back() != '/') root.push_back('/');
  return root;
}

std::string PackageRuntimeCacheDir(std::string_view project_root, std::string_view content_digest) {
  return base::Join(project_root, ".zevarizov", "cache", "runtime", "plugins",
                    executable::PackageRuntimeURLDigest(content_digest));
}

bool PackageRuntimeCacheReady(const std::string& cache_dir, std::string_view content_digest) {
  if (!markerHolds(cache_dir, content_digest)) return false;
  // Every runtime request asks, so the folder is read only up to its first runtime file
  // rather than listed whole.
  DIR* dir = ::opendir(cache_dir.c_str());
  if (!dir) return false;
  bool ready = false;
  while (!ready) {
    const struct dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == kPackageRuntimeMarker || name == kPackageRuntimeRevisionFile) continue;
    struct stat st;
    ready = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  }
  ::closedir(dir);
  return ready;
}

std::string ReadPackageRuntimeRevisionFile(const std::string& cache_dir) {
  auto text = base::ReadFileLimited(base::Join(cache_dir, kPackageRuntimeRevisionFile), 4096);
  return text ? std::string(base::TrimUnicodeSpace(*text)) : std::string();
}

Result<std::string> JailPackageRuntimeFile(std::string_view project_root, std::string_view content_digest,
                                           std::string_view rel) {
  return executable::JailRole(PackageRuntimeCacheDir(project_root, content_digest), rel);
}

Status MaterializePackageRuntime(std::string_view project_root, const std::string& archive_path,
                                 std::string_view content_digest, std::string_view runtime_root) {
  if (project_root.empty() || archive_path.empty() || content_digest.empty()) {
    return pc::FailIssue("plugin.not_found", "package runtime materialize inputs missing");
  }
  std::shared_ptr<std::mutex> mu = materializeLock(content_digest);
  std::lock_guard lock(*mu);
  std::string root = normalizeRuntimeRoot(runtime_root);
  if (root.empty()) return pc::FailIssue("plugin.manifest_invalid", "runtime_root invalid");
  std::string cache_dir = PackageRuntimeCacheDir(project_root, content_digest);
  if (markerHolds(cache_dir, content_digest)) return {};
  ZAR_CHECK(base::MkdirAll(cache_dir, 0755));
  ZAR_CHECK(extractRuntimeMembers(cache_dir, archive_path, root));
  // The marker is what readers take for "ready", so the revision is in place before it.
  Status st;
  writePackageRuntimeRevision(project_root, cache_dir, archive_path, content_digest, runtime_root, st);
  ZAR_CHECK(base::WriteFileAtomic(base::Join(cache_dir, kPackageRuntimeMarker), content_digest, 0644));
  return st;
}

std::string computePackageRuntimeRevision(std::string_view project_root, const std::string& archive_path,
                                          std::string_view content_digest, std::string_view runtime_root) {
  std::string root = normalizeRuntimeRoot(runtime_root);
  if (root.empty()) return {};
  auto names = pc::ListPackageMembers(archive_path, root);
  if (!names || names->empty()) return {};
  std::string msg(base::TrimUnicodeSpace(content_digest));
  for (const std::string& name : *names) {
    std::string_view rel = std::string_view(name).substr(root.size());
    if (rel.empty()) continue;
    auto path = JailPackageRuntimeFile(project_root, content_digest, rel);
    if (!path) return {};
    auto sha = fileSha256(*path);
    if (!sha) return {};
    msg.push_back('\0');
    msg += rel;
    msg += *sha;
  }
  return base::HmacSha256Hex(revisionKey(), msg);
}

Result<std::string> PackageRuntimeZipPath(ContributionsHost* host, std::string_view plugin_id,
                                          std::string_view content_digest) {
  if (!host) return Fail(PluginsNotLoaded());
  base::MutexLock lock(host->Mutex());
  RegistryFile reg = ZAR_TRY(loadRegistry(host->ProjectRoot()));
  const RegistryPlugin* entry = registryEntry(reg, plugin_id);
  if (!entry) return pc::FailIssue("plugin.not_found", "unknown plugin");
  return host->archivePathFor(content_digest, *entry);
}

Result<PackageRuntimeSlot> ResolvePackageRuntime(ContributionsHost* host, std::string_view url_digest) {
  if (!host) return Fail(PluginsNotLoaded());
  std::string key(base::TrimUnicodeSpace(url_digest));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key.size() != 64) return pc::FailIssue("plugin.not_found", "unknown package runtime");
  if (std::optional<PackageRuntimeSlot> cached = cachedPackageRuntimeSlot(key)) return std::move(*cached);
  base::MutexLock lock(host->Mutex());
  std::shared_ptr<const ExecutableRegistry> reg = ZAR_TRY(buildExecutableRegistryLocked(*host));
  for (const ExecutableContribution& c : reg->ordered) {
    if (c.RuntimeProfile != "package-runtime" || executable::PackageRuntimeURLDigest(c.ContentDigest) != key) {
      continue;
    }
    const RegistryPlugin* entry = registryEntry(host->RegistryLocked(), c.PluginID);
    auto archive = entry ? host->archivePathFor(c.ContentDigest, *entry) : Result<std::string>(std::string());
    if (!entry || !archive) return pc::FailIssue("plugin.not_found", "package runtime archive missing");
    PackageRuntimeSlot slot{c.PluginID, c.ContributionID, c.ContentDigest, c.RuntimeRoot, c.RuntimeTransport,
                            std::move(*archive)};
    cachePackageRuntimeSlot(key, slot);
    return slot;
  }
  return pc::FailIssue("plugin.not_found", "unknown package runtime");
}

namespace {

// The package runtimes of the registry, copied under mu and materialised without it:
// the archive lookup takes mu itself. one_release narrows to a plugin id and digest.
void warmRuntimes(ContributionsHost& host, std::string_view plugin_id, std::string_view content_digest,
                  bool one_release) {
  std::vector<ExecutableContribution> list;
  {
    base::MutexLock lock(host.Mutex());
    auto reg = buildExecutableRegistryLocked(host);
    if (!reg) return;
    list = (*reg)->ordered;
  }
  std::set<std::pair<std::string, std::string>> done;
  for (const ExecutableContribution& c : list) {
    if (c.RuntimeProfile != "package-runtime" || c.RuntimeRoot.empty()) continue;
    std::string digest(base::TrimUnicodeSpace(c.ContentDigest));
    if (one_release) {
      if (c.PluginID != plugin_id || digest != content_digest) continue;
    } else if (!done.emplace(digest, c.RuntimeRoot).second) {
      continue;
    }
    auto archive = PackageRuntimeZipPath(&host, c.PluginID, c.ContentDigest);
    if (archive) (void)MaterializePackageRuntime(host.ProjectRoot(), *archive, c.ContentDigest, c.RuntimeRoot);
  }
}

class PackageRuntimeHooks : public ForwardingLifecycleHooks {
 public:
  PackageRuntimeHooks(std::weak_ptr<ContributionsHost> host, std::shared_ptr<LifecycleHooks> inner)
      : ForwardingLifecycleHooks(std::move(inner)), host_(std::move(host)) {}
  void WarmPackageRuntimeForPlugin(std::string_view plugin_id, std::string_view content_digest) override {
    if (std::shared_ptr<ContributionsHost> h = host_.lock())
      contrib::WarmPackageRuntimeForPlugin(h.get(), plugin_id, content_digest);
  }

 private:
  std::weak_ptr<ContributionsHost> host_;
};

}  // namespace

void WarmEnabledPackageRuntimes(ContributionsHost* host) {
  if (host) warmRuntimes(*host, {}, {}, false);
}

void WarmPackageRuntimeForPlugin(ContributionsHost* host, std::string_view plugin_id, std::string_view content_digest) {
  plugin_id = base::TrimUnicodeSpace(plugin_id);
  content_digest = base::TrimUnicodeSpace(content_digest);
  if (!host || plugin_id.empty() || content_digest.empty()) return;
  warmRuntimes(*host, plugin_id, content_digest, true);
}

void InstallPackageRuntimes(const std::shared_ptr<ContributionsHost>& host) {
  if (host) host->SetLifecycleHooks(std::make_shared<PackageRuntimeHooks>(host, host->CurrentLifecycleHooks()));
}

}  // namespace zar::plugins::contrib
