#include "plugins/host/archives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "zip/zip.h"
#include "plugincontract/manifest/manifest.h"
#include "plugincontract/manifest/reading.h"
#include "plugincontract/manifest/versions.h"
#include "plugincontract/problem/problem.h"
#include "plugins/host/open_memo.h"

namespace zar::plugins {

namespace {

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr size_t kMinStoredPrefix = 16;

std::string_view digestHex(std::string_view digest) {
  if (digest.size() > kDigestPrefix.size() - 1 && digest.starts_with(kDigestPrefix)) {
    return digest.substr(kDigestPrefix.size());
  }
  return digest;
}

bool plainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<plugincontract::schema::Document> decodeInstalledManifest(const std::string& path);

// A stored archive as the file is now: any rewrite or replacement changes one of these.
struct archiveStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const archiveStamp&) const = default;
};

std::optional<archiveStamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return archiveStamp{st.st_dev, st.st_ino, st.st_size,
                      int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// What was read from stored archives, kept per path for the file as it was then: every
// contribution call resolves its release's archive, and hashing the whole archive and
// decoding its manifest each time made a warm call cost many times the guest's run. A
// value is kept only when the file's stamp was the same before and after reading it, so
// a file that changed meanwhile is read again next time. Process-wide: the keys are
// paths, and what they hold is the file's own bytes.
class archiveReads {
 public:
  static archiveReads& instance() {
    static archiveReads reads;
    return reads;
  }

  Result<std::string> digest(const std::string& path) {
    return remembered<std::string>(path, &entry::digest, [&] { return archiveSHA256(path); });
  }

  Result<plugincontract::schema::Document> manifest(const std::string& path) {
    return remembered<plugincontract::schema::Document>(path, &entry::manifest,
                                                        [&] { return decodeInstalledManifest(path); });
  }

 private:
  static constexpr size_t kMaxEntries = 512;
  struct entry {
    archiveStamp stamp;
    std::optional<std::string> digest;
    std::optional<plugincontract::schema::Document> manifest;
  };

  template <class T, class Read>
  Result<T> remembered(const std::string& path, std::optional<T> entry::*slot, Read read) {
    const std::optional<archiveStamp> before = stampOf(path);
    if (before) {
      std::lock_guard lock(mu_);
      auto it = entries_.find(path);
      if (it != entries_.end() && it->second.stamp == *before && (it->second.*slot)) return *(it->second.*slot);
    }
    Result<T> value = read();
    if (!value || !before || stampOf(path) != before) return value;
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.stamp != *before) {
      if (entries_.size() >= kMaxEntries) entries_.clear();
      it = entries_.insert_or_assign(path, entry{.stamp = *before}).first;
    }
    it->second.*slot = *value;
    return value;
  }

  std::mutex mu_;
  std::map<std::string, entry> entries_;
};

// archiveSHA256 of path when it matches want; a file that cannot be hashed is no match.
// In a project's archive folder the digest kept for the project is asked first, so that
// a fresh process finds its releases without reading every archive again.
bool storedMatches(const std::string& dir, const std::string& path, std::string_view want) {
  constexpr std::string_view kArchiveFolder = "/_zar/plugins";
  auto digest = dir.ends_with(kArchiveFolder) && dir.size() > kArchiveFolder.size()
                    ? StoredArchiveDigest(dir.substr(0, dir.size() - kArchiveFolder.size()), path)
                    : archiveReads::instance().digest(path);
  return digest && *digest == want;
}

class ArchiveFd {
 public:
  explicit ArchiveFd(int fd) : fd_(fd) {}
  ~ArchiveFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ArchiveFd(const ArchiveFd&) = delete;
  ArchiveFd& operator=(const ArchiveFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> archiveSHA256(const std::string& path) {
  // O_NONBLOCK so that opening a named pipe returns at once; the type check below then
  // refuses it before any read.
  ArchiveFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return Fail(base::OsErr("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(base::OsErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open %s: not a regular file", path));
  base::Sha256 sha;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return std::string(kDigestPrefix) + sha.FinalHex();
}

std::string archiveStem(std::string_view name) {
  constexpr std::string_view kExt = ".vizediraz";
  if (name.size() >= kExt.size() && base::EqualFoldAscii(name.substr(name.size() - kExt.size()), kExt)) {
    return std::string(name.substr(0, name.size() - kExt.size()));
  }
  return std::string(name);
}

std::string storedArchiveName(std::string_view id, std::string_view version, std::string_view content_digest,
                              std::string_view archive_digest, size_t n) {
  const std::string_view content = digestHex(content_digest);
  const std::string_view archive = digestHex(archive_digest);
  n = std::min({n, content.size(), archive.size()});
  std::string name;
  name.reserve(id.size() + version.size() + 2 * n + 14);
  name.append(id).append("-").append(version).append("-");
  name.append(content.substr(0, n)).append("-").append(archive.substr(0, n)).append(".vizediraz");
  return name;
}

Result<std::string> archivePathFor(const std::string& dir, std::string_view content_digest,
                                   const RegistryPlugin& entry) {
  const RegistryRelease* release = nullptr;
  for (const RegistryRelease& r : entry.Releases) {
    if (r.ContentDigest == content_digest) {
      release = &r;
      break;
    }
  }
  if (release == nullptr || release->Transports.empty() || release->Transports.front().ArchiveDigest.empty()) {
    return plugincontract::FailIssue("plugin.release_not_found", "no archive for grant digest");
  }
  const std::string& want = release->Transports.front().ArchiveDigest;
  const std::string_view content = digestHex(content_digest);
  const std::string_view archive = digestHex(want);

  if (content.size() >= kMinStoredPrefix && archive.size() >= kMinStoredPrefix) {
    const size_t longest = std::min(content.size(), archive.size());
    for (size_t n = kMinStoredPrefix; n <= longest; n++) {
      const std::string name = storedArchiveName(entry.ID, release->Version, content_digest, want, n);
      if (!plainFileName(name)) break;
      const std::string path = base::Join(dir, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (storedMatches(dir, path, want)) return path;
    }
  }

  // A file renamed by hand is still found by its bytes.
  auto entries = base::ReadDir(dir);
  if (!entries) return Fail(entries.error());
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir()) continue;
    const std::string path = base::Join(dir, e.name);
    if (storedMatches(dir, path, want)) return path;
  }
  return plugincontract::FailIssue("plugin.not_found", "installed archive missing for grant digest");
}

namespace {

Result<plugincontract::schema::Document> decodeInstalledManifest(const std::string& path) {
  using plugincontract::FailIssue;
  auto archive = zip::ZipArchive::Open(path);
  if (!archive) return FailIssue("plugin.bad_archive", archive.error().Message());
  const zip::ZipEntry* entry = (*archive)->Find(plugincontract::manifest::kManifestFile);
  if (entry == nullptr) return FailIssue("plugin.manifest_invalid", "missing zar-plugin.toml");
  if (entry->UncompressedSize > static_cast<uint64_t>(kMaxInstalledManifestBytes)) {
    return FailIssue("plugin.manifest_invalid", "zar-plugin.toml exceeds size limit");
  }
  auto member = (*archive)->Open(*entry);
  if (!member) return FailIssue("plugin.manifest_invalid", member.error().Message());
  std::string bytes;
  std::array<char, 16 * 1024> buf;
  // One byte past the bound tells a member longer than declared from one that fits.
  while (bytes.size() <= static_cast<size_t>(kMaxInstalledManifestBytes)) {
    const size_t want = std::min(buf.size(), static_cast<size_t>(kMaxInstalledManifestBytes) + 1 - bytes.size());
    auto n = member->Read(buf.data(), want);
    if (!n) return FailIssue("plugin.manifest_invalid", n.error().Message());
    if (*n == 0) break;
    bytes.append(buf.data(), *n);
  }
  if (bytes.size() > static_cast<size_t>(kMaxInstalledManifestBytes)) {
    return FailIssue("plugin.manifest_invalid", "zar-plugin.toml exceeds size limit");
  }
  auto doc = plugincontract::manifest::DecodeManifestTOML(bytes);
  if (!doc) return FailIssue("plugin.manifest_invalid", doc.error().Message());
  return doc;
}

}  // namespace

Result<plugincontract::schema::Document> readInstalledManifest(const std::string& path) {
  return archiveReads::instance().manifest(path);
}

std::optional<RegistryStateSchema> stateSchemaOf(const plugincontract::schema::Document& manifest) {
  const plugincontract::schema::Document* state = plugincontract::manifest::tableOf(plugincontract::manifest::tableOf(&manifest, "x"), "zar.state");
  RegistryStateSchema schema{std::string(plugincontract::manifest::textOf(state, "writer_version")),
                             std::string(plugincontract::manifest::textOf(state, "reader_min_version")),
                             std::string(plugincontract::manifest::textOf(state, "reader_max_version"))};
  if (schema.WriterVersion.empty() && schema.ReaderMinVersion.empty() && schema.ReaderMaxVersion.empty()) {
    return std::nullopt;
  }
  return schema;
}

Status checkStateSchema(const RegistryPlugin& entry, const plugincontract::schema::Document& manifest) {
  plugincontract::manifest::StateSchemaVersion stored;
  if (entry.StateSchema) {
    stored = {entry.StateSchema->WriterVersion, entry.StateSchema->ReaderMinVersion,
              entry.StateSchema->ReaderMaxVersion};
  }
  plugincontract::manifest::StateSchemaVersion next;
  if (std::optional<RegistryStateSchema> s = stateSchemaOf(manifest)) {
    next = {s->WriterVersion, s->ReaderMinVersion, s->ReaderMaxVersion};
  }
  if (!plugincontract::manifest::StateSchemaCompatible(stored, next)) {
    return plugincontract::FailIssue("plugin.state_incompatible", "incompatible private-state schema");
  }
  return {};
}

std::vector<std::string> manifestRequestedCapabilities(const plugincontract::schema::Document& manifest) {
  using plugincontract::schema::Document;
  std::vector<std::string> out;
  const Document* requests = manifest.Get("requests");
  const auto* list = requests ? requests->AsList() : nullptr;
  if (!list) return out;
  for (const Document& r : *list) {
    const Document* cap = r.AsObject() ? r.Get("capability") : nullptr;
    const std::string* text = cap ? cap->AsText() : nullptr;
    if (text && !text->empty()) out.push_back(*text);
  }
  return out;
}

}  // namespace zar::plugins
