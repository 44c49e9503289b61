#include "app/host/project_host.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "app/core/core.h"
#include "app/core/plugin_seams.h"
#include "app/index/scanning.h"
#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/docs/linkformat.h"
#include "files/index/errors.h"
#include "app/core/plugin_seams.h"
#include "files/index/linkprobe.h"
#include "files/index/paths.h"

namespace zar::app {

namespace {

// "\" asks for the list of mounted file systems, as it asked for the drives on Windows.
constexpr std::string_view kMountList = "\\";

// Mount points from /proc/self/mounts, each once, in the order mounted; octal escapes
// (\040 for a blank) decoded.
std::vector<std::string> mountPoints() {
  // The table is small; a runaway one is cut rather than read whole.
  constexpr size_t kLimit = 4 << 20;
  std::vector<std::string> out;
  auto text = base::ReadFileLimited("/proc/self/mounts", kLimit);
  if (!text) return out;
  std::set<std::string> seen;
  for (const std::string& line : base::Split(*text, "\n")) {
    auto fields = base::Split(line, " ");
    if (fields.size() < 2) continue;
    std::string mp;
    const std::string& raw = fields[1];
    for (size_t i = 0; i < raw.size(); ++i) {
      bool octal = raw[i] == '\\';
      for (size_t k = 1; octal && k <= 3; ++k) octal = i + k < raw.size() && raw[i + k] >= '0' && raw[i + k] <= '7';
      if (octal) {
        mp.push_back(static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0')));
        i += 3;
      } else {
        mp.push_back(raw[i]);
      }
    }
    if (!mp.empty() && mp[0] == '/' && seen.insert(mp).second) out.push_back(mp);
  }
  return out;
}

bool hostDirReadable(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  errno = 0;
  bool ok = ::readdir(d) != nullptr || errno == 0;
  ::closedir(d);
  return ok;
}

Result<std::vector<HostBrowseDir>> listReadableHostChildDirs(const std::string& dir) {
  auto entries = ZAR_TRY(base::ReadDir(dir));
  std::vector<HostBrowseDir> out;
  for (const base::DirEntry& e : entries) {
    if (!e.IsDir()) continue;  // a link is left out, also one to a folder
    std::string child = base::Join(dir, e.name);
    if (hostDirReadable(child)) out.push_back(HostBrowseDir{e.name, child});
  }
  std::stable_sort(out.begin(), out.end(), [](const HostBrowseDir& a, const HostBrowseDir& b) {
    return base::ToLowerString(a.Name) < base::ToLowerString(b.Name);
  });
  return out;
}

std::vector<HostBrowseDir> listHostBrowseDrives() {
  std::vector<HostBrowseDir> out;
  for (const std::string& mp : mountPoints()) {
    if (base::Stat(mp)) out.push_back(HostBrowseDir{mp, mp});
  }
  return out;
}

Result<std::string> resolveHostBrowseDir(std::string_view input) {
  std::string dir(base::TrimSpace(input));
  ZAR_CHECK(rejectHostBrowseEscape(dir));
  if (dir.empty()) return operatorHomeDir();
  if (dir == kMountList) return dir;
  if (dir[0] != '/') return Fail("host browse dir must be absolute");
  auto real = base::EvalSymlinks(base::Clean(dir));
  if (!real) {
    if (real.error().Is(base::ErrNotExist)) return Fail(Errorf("directory %q does not exist", dir));
    return Fail(real.error());
  }
  std::string resolved = base::Clean(*real);
  base::FileInfo info = ZAR_TRY(base::Stat(resolved));
  if (!info.IsDir()) return Fail(Errorf("%q is not a directory", dir));
  return resolved;
}

}  // namespace

Status rejectHostBrowseEscape(std::string_view dir) {
  for (const std::string& part : base::Split(base::ToSlash(dir), "/")) {
    if (part == "..") return Fail(files::ErrPathEscapes);
  }
  return {};
}

Result<std::string> operatorHomeDir() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty()) return Fail("host: home folder is not known");
  if (auto real = base::EvalSymlinks(home)) home = *real;
  return base::Clean(home);
}

bool withinOperatorHome(std::string_view dir, std::string_view home) {
  return base::HasPathPrefix(base::Clean(dir), base::Clean(home));
}

bool hostBrowseRequiresWrite(std::string_view dir, std::string_view home) {
  // The root of the file system stands where a drive root stood.
  return dir == kMountList || dir == "/" || !withinOperatorHome(dir, home);
}

std::optional<std::string> hostBrowseParent(std::string_view dir) {
  if (dir == kMountList) return std::nullopt;
  if (dir == "/") return std::string(kMountList);
  std::string up = base::Dir(dir);
  if (up == dir) return std::nullopt;
  return up;
}

std::vector<host::Entry> ProjectHost::Host() {
  int64_t workers = 0;
  {
    auto lk = core_.lock();
    workers = core_.cfgLocked().Jobs.Workers;
  }
  return host::Report(core_.Root, static_cast<int>(workers), core_.plugins().hostOpeners());
}

Result<std::string> ProjectHost::hostTargetLocked(std::string_view path, std::string* root, std::string* rel) {
  const std::string slash = files::MustSlash(path);
  const std::string joined = files::AbsFromRel(core_.Root, slash);
  std::string target = slash;
  // The probe reads the file's first bytes: a path that climbs out of the project is
  // refused before anything outside is opened.
  if (!files::WithinVolume(core_.Root, joined)) return Fail(files::ErrPathEscapes);
  bool inside = true;
  if (auto real = base::EvalSymlinks(joined); real) {
    auto real_root = base::EvalSymlinks(core_.Root);
    inside = real_root && base::HasPathPrefix(*real, *real_root);
  }
  if (inside && files::ProbeManagedLinkFile(joined)) {
    auto data = files::readManagedLinkDefinition(joined);
    files::LinkIndex link;
    if (data) link = files::indexLinkAt(core_.Root, refCheckRootsLocked(core_), *data);
    if (link.State != files::LinkOK || link.Resolved.empty()) {
      return Fail(Errorf("%w: %s", ErrLinkTargetInvalid, slash));
    }
    target = link.Resolved;
  }
  // The desktop program is handed the entry itself, never its bytes, so a link is
  // opened as the link it is (what the desktop's own file manager would do).
  resolvedPath r = ZAR_TRY(core_.resolveNameLocked(target));
  if (r.isVirtual) return Fail(ErrNoHostFolder);
  if (root != nullptr) *root = r.root;
  if (rel != nullptr) *rel = r.rel;
  return r.abs;
}

Status ProjectHost::OpenIn(std::string_view path, std::string_view app) {
  auto lk = core_.lock();
  std::string root;
  std::string rel;
  ZAR_CHECK(hostTargetLocked(path, &root, &rel));
  return host::Open(root, rel, app, core_.plugins().hostOpeners());
}

Status ProjectHost::ShowInHostFolder(std::string_view path) {
  auto lk = core_.lock();
  std::string abs = ZAR_TRY(hostTargetLocked(path, nullptr, nullptr));
  return host::Reveal(abs);
}

Result<HostBrowse> ProjectHost::BrowseHost(std::string_view dir_in, bool can_write) {
  std::string dir = ZAR_TRY(resolveHostBrowseDir(dir_in));
  std::string home = ZAR_TRY(operatorHomeDir());
  if (hostBrowseRequiresWrite(dir, home) && !can_write) return Fail(ErrWriteOutsideHome);
  HostBrowse out;
  out.Dir = dir;
  if (dir == kMountList) {
    out.Dirs = listHostBrowseDrives();
    return out;
  }
  out.Dirs = ZAR_TRY(listReadableHostChildDirs(dir));
  out.Parent = hostBrowseParent(dir).value_or("");
  return out;
}

}  // namespace zar::app
