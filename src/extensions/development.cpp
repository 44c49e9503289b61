#include "extensions/development.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "extensions/replace.h"

namespace zar::extensions {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLinkSuffix = ".json";
// One byte past the total limit, so a file that grew past it since its size was read is
// caught without reading on.
constexpr int64_t kReadLimit = kMaxDevelopmentBytes + 1;

struct Seams {
  std::mutex mu;
  std::function<Clock::time_point()> clock;
  std::function<void(const std::string&)> open_hook;
};

Seams& seams() {
  static Seams s;
  return s;
}

Clock::time_point now() {
  std::function<Clock::time_point()> clock;
  {
    std::lock_guard lock(seams().mu);
    clock = seams().clock;
  }
  return clock ? clock() : Clock::now();
}

// The process-wide cache, keyed by the project root as callers give it.
struct Cache {
  std::mutex mu;
  std::map<std::string, developmentProject> projects;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::unexpected<Error> tooBig() {
  return Fail("development source exceeds 4096 files or 256 MiB; link the extension folder only");
}

// The SHA-256 of the file name in the folder dirfd, in lower-case hex, read without
// following a link; path names it in errors.
Result<std::string> fileDigest(int dirfd, const std::string& name, const std::string& path, std::string& buf) {
  base::Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  base::Sha256 hash;
  int64_t seen = 0;
  while (true) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) break;
    seen += n;
    if (seen >= kReadLimit) return tooBig();
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return hash.FinalHex();
}

bool hiddenOrBackup(std::string_view name) { return base::HasPrefix(name, ".") || base::HasSuffix(name, "~"); }

std::unexpected<Error> symlinkIn(const std::string& path) {
  return Fail(Errorf("development sources cannot contain symlinks: %s", path));
}

// The walk over a linked folder's tracked files. It goes through folder descriptors, one
// name at a time, so each entry costs a single stat and a folder swapped for a link
// midway is refused rather than followed.
class FolderScan {
 public:
  explicit FolderScan(const std::map<std::string, developmentFile>& known) : known_(known) {}

  // The new file records of folder, reusing known digests where size and modification
  // time are unchanged.
  Result<std::map<std::string, developmentFile>> Run(const std::string& folder) {
    base::Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) {
      if (errno == ELOOP) return symlinkIn(folder);
      return Fail(base::OsErr("open", folder, errno));
    }
    ZAR_CHECK(walk(top.Get(), folder, ""));
    return std::move(files_);
  }

 private:
  // dirfd is the folder at path, rel its path below the linked folder ("" or ending "/").
  Status walk(int dirfd, const std::string& path, const std::string& rel) {
    const auto entries = ZAR_TRY(base::ReadDirAt(dirfd, path));
    for (const base::DirEntry& e : entries) {
      // Built only when needed: most entries never name themselves in a message.
      auto child = [&] { return path + "/" + e.name; };
      if (e.IsDir()) {
        if (base::HasPrefix(e.name, ".") || e.name == "node_modules") continue;
        base::Fd sub(::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          if (errno == ELOOP) return symlinkIn(child());
          return Fail(base::OsErr("open", child(), errno));
        }
        ZAR_CHECK(walk(sub.Get(), child(), rel + e.name + "/"));
        continue;
      }
      if (e.IsSymlink()) return symlinkIn(child());
      if (hiddenOrBackup(e.name)) continue;
      struct stat st {};
      if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(base::OsErr("lstat", child(), errno));
      }
      if (S_ISLNK(st.st_mode)) return symlinkIn(child());
      if (!S_ISREG(st.st_mode)) return Fail(Errorf("development source is not a regular file: %s", child()));
      ZAR_CHECK(track(dirfd, e.name, child, rel + e.name, base::InfoOf(st)));
    }
    return {};
  }

  template <class Path>
  Status track(int dirfd, const std::string& name, const Path& path, std::string rel, const base::FileInfo& info) {
    total_ += info.size;
    if (files_.size() >= kMaxDevelopmentFiles || total_ > kMaxDevelopmentBytes) return tooBig();
    developmentFile file{info.size, info.mtime_ns, {}};
    if (auto it = known_.find(rel);
        it != known_.end() && it->second.size == file.size && it->second.mtime_ns == file.mtime_ns) {
      file.digest = it->second.digest;
    } else {
      // Allocated on the first read: a rescan of an unchanged folder reads nothing.
      if (buf_.empty()) buf_.resize(size_t{1} << 20);
      file.digest = ZAR_TRY(fileDigest(dirfd, name, path(), buf_));
    }
    files_.emplace(std::move(rel), std::move(file));
    return {};
  }

  const std::map<std::string, developmentFile>& known_;
  std::map<std::string, developmentFile> files_;
  int64_t total_ = 0;
  std::string buf_;
};

// Both revisions over the files' lines: path, a zero byte, digest, a line feed, in byte
// order of the paths (the map's order).
std::pair<std::string, std::string> revisions(const std::map<std::string, developmentFile>& files) {
  base::Sha256 all, scripts;
  std::string line;
  for (const auto& [path, file] : files) {
    line.assign(path);
    line.push_back('\0');
    line.append(file.digest);
    line.push_back('\n');
    all.Update(line);
    const bool css = path.size() >= 4 && base::EqualFoldAscii(std::string_view(path).substr(path.size() - 4), ".css");
    if (!css) scripts.Update(line);
  }
  return {all.FinalHex(), scripts.FinalHex()};
}

Development stateOf(const developmentCacheEntry& entry) {
  return Development{entry.source, entry.revision, entry.scriptRevision, entry.updatedAt, {}};
}

// Every file the manifest names must be a regular file in the folder.
Status checkEntries(const std::string& folder, const Manifest& m) {
  std::vector<std::string_view> named{m.Main};
  for (const std::string& s : m.Styles) named.push_back(s);
  for (const Viewer& v : m.Viewers) named.push_back(v.Entry);
  for (std::string_view rel : named) {
    auto info = base::Lstat(base::Join(folder, rel));
    if (!info || !info->IsRegular()) return Fail(Errorf("development entry missing or not a file: %s", rel));
  }
  return {};
}

// One link file of the listing, read and checked.
Result<developmentLink> readLink(const std::string& path, const std::string& id) {
  auto text = base::ReadFileLimited(path, kMaxDevelopmentLinkBytes);
  if (!text) {
    if (text.error().Is(base::ErrTooLarge)) return Fail("development link too large");
    return Fail(text.error());
  }
  developmentLink link;
  if (auto st = json::Decode(*text, link); !st) return Fail(Errorf("development link %s: %w", id, st.error()));
  if (!base::IsAbs(link.Source) || link.Manifest.ID != id) return Fail(Errorf("invalid development link %s", id));
  return link;
}

// Scans the link folder into records, refreshing project's per-link entries.
Result<std::vector<Record>> scanLinks(const std::string& root, developmentProject& project) {
  const std::string dir = developmentDir(root);
  auto listed = base::ReadDir(dir);
  if (!listed) {
    if (listed.error().Is(base::ErrNotExist)) listed = std::vector<base::DirEntry>{};
    else return Fail(listed.error());
  }
  std::vector<Record> rows;
  std::set<std::string> met;
  for (const base::DirEntry& e : *listed) {
    if (e.IsDir() || e.name.size() < 5 || !base::HasSuffix(e.name, kLinkSuffix)) continue;
    if (rows.size() >= kMaxDevelopmentLinks) {
      return Fail(Errorf("at most %d development links supported", kMaxDevelopmentLinks));
    }
    const std::string id = e.name.substr(0, e.name.size() - kLinkSuffix.size());
    ZAR_CHECK(validateID(id));
    developmentLink link = ZAR_TRY(readLink(base::Join(dir, e.name), id));
    met.insert(id);

    auto [dev, inspected] = inspect(project.entries[id], link.Source);
    Record rec;
    auto current = readManifest(base::Join(link.Source, "manifest.json"));
    if (current && current->ID != id) {
      current = Fail(Errorf("manifest ID changed: detach %s before linking %s", id, current->ID));
    }
    if (current) {
      static_cast<Manifest&>(rec) = std::move(*current);
    } else {
      dev.Error = current.error().Message();
      static_cast<Manifest&>(rec) = std::move(link.Manifest);
    }
    if (!inspected) dev.Error = inspected.error().Message();
    rec.Root = link.Source;
    rec.Source = "development";
    rec.Development = std::make_shared<Development>(std::move(dev));
    rows.push_back(std::move(rec));
  }
  std::erase_if(project.entries, [&](const auto& kv) { return !met.contains(kv.first); });
  return rows;
}

}  // namespace

std::string developmentDir(const std::string& root) {
  return base::Join(root, ".zevarizov", "extensions", "development");
}

std::pair<Development, Status> inspect(developmentCacheEntry& entry, const std::string& folder) {
  if (entry.source != folder) entry = developmentCacheEntry{.source = folder};
  auto files = FolderScan(entry.files).Run(base::Clean(folder));
  if (!files) return {stateOf(entry), Fail(files.error())};
  auto [revision, script] = revisions(*files);
  if (revision != entry.revision) entry.updatedAt = base::FormatRfc3339Nano(base::Time::Now());
  entry.files = std::move(*files);
  entry.revision = std::move(revision);
  entry.scriptRevision = std::move(script);
  return {stateOf(entry), Status{}};
}

void invalidateDevelopment(const std::string& root) {
  std::lock_guard lock(cache().mu);
  cache().projects.erase(root);
}

Result<std::string> LinkDevelopment(const std::string& root, const std::string& source) {
  std::string folder = ZAR_TRY(base::Abs(source));
  folder = ZAR_TRY(base::EvalSymlinks(folder));
  Manifest manifest = ZAR_TRY(readManifest(base::Join(folder, "manifest.json")));
  // A private entry: attaching never holds the cache lock while it hashes.
  developmentCacheEntry fresh;
  if (auto [dev, st] = inspect(fresh, folder); !st) return Fail(st.error());
  ZAR_CHECK(checkEntries(folder, manifest));

  const std::string dir = developmentDir(root);
  ZAR_CHECK(base::MkdirAll(dir, 0700));
  const std::string id = manifest.ID;
  std::string text = ZAR_TRY(json::Encode(developmentLink{folder, std::move(manifest)}, {.indent = true}));
  ZAR_CHECK(replaceFile(dir, id + std::string(kLinkSuffix), ".link-", text, 0600));
  invalidateDevelopment(root);
  return id;
}

Status UnlinkDevelopment(const std::string& root, std::string_view id) {
  ZAR_CHECK(validateID(id));
  const std::string path = base::Join(developmentDir(root), std::string(id) + std::string(kLinkSuffix));
  const int rc = ::unlink(path.c_str());
  const int code = errno;
  invalidateDevelopment(root);
  if (rc != 0 && code != ENOENT) return Fail(base::OsErr("remove", path, code));
  return {};
}

Result<std::vector<Record>> DevelopmentRecords(const std::string& root, const RegistryFile& registry) {
  std::lock_guard lock(cache().mu);
  developmentProject& project = cache().projects[root];
  const Clock::time_point t = now();
  if (!project.checked || t - *project.checked >= kDevelopmentRescan) {
    // A failed scan keeps the old scan time, so the next listing scans again.
    project.rows = ZAR_TRY(scanLinks(root, project));
    project.checked = t;
  }
  std::vector<Record> out;
  out.reserve(project.rows.size());
  for (const Record& row : project.rows) {
    Record& rec = out.emplace_back(row);
    // The caller's copy must not reach into the cache.
    rec.Development = std::make_shared<Development>(*row.Development);
    rec.Enabled = true;
    for (const RegistryExtension& e : registry.Extensions) {
      if (e.ID == rec.ID) {
        rec.Enabled = e.Enabled;
        break;
      }
    }
  }
  return out;
}

Result<base::Fd> OpenDevelopmentRoot(const std::string& path) {
  if (!base::IsAbs(path)) return Fail("development source must be absolute");
  base::Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return Fail(base::OsErr("open", "/", errno));
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(seams().mu);
    hook = seams().open_hook;
  }
  const auto changed = [] { return Fail("development source directory changed while opening"); };
  std::string walked;
  for (const std::string& name : base::Split(path, "/")) {
    if (name.empty()) continue;
    if (name == "." || name == "..") return Fail("invalid development source component");
    walked += "/" + name;
    struct stat before {};
    if (::fstatat(cur.Get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(base::OsErr("lstat", walked, errno));
    }
    if (!S_ISDIR(before.st_mode)) {
      return Fail(Errorf("development source component is not a real directory: %s", name));
    }
    if (hook) hook(walked);
    const int next = ::openat(cur.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // The element was a folder a moment ago: a link or a file in its place now is a swap.
      if (errno == ENOTDIR || errno == ELOOP) return changed();
      return Fail(base::OsErr("open", walked, errno));
    }
    cur.Reset(next);
    struct stat after {};
    if (::fstat(cur.Get(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
      return changed();
    }
  }
  return cur;
}

namespace internal {

void setDevelopmentClockForTest(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(seams().mu);
  seams().clock = std::move(clock);
}

void setOpenDevelopmentRootHookForTest(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(seams().mu);
  seams().open_hook = std::move(hook);
}

}  // namespace internal

}  // namespace zar::extensions
