#include "app/plugins/sets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "app/plugins/project_plugins.h"
#include "base/fd.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "plugins/lifecycle/staging.h"

namespace zar::app {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of text ends, found by its brackets and strings alone; npos
// when the text ends inside it. The value itself is checked by the decoder afterwards,
// so malformed content inside it is reported there.
size_t firstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isJSONSpace(text[i])) ++i;
  if (i == text.size()) return std::string_view::npos;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth <= 0) return i + 1;
        break;
      default:
        // A bare number or literal ends at the first delimiter.
        if (depth == 0 && (isJSONSpace(c) || c == ',' || c == ':')) return i;
        break;
    }
  }
  return depth == 0 && !in_string ? text.size() : std::string_view::npos;
}

// Reads up to limit bytes of fd.
Result<std::string> readUpTo(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// "sha256:<hex>" of the archive, read no further than size bytes: a file that grew
// since it was looked at cannot match what set.json promised for it anyway.
Result<std::string> archiveDigest(const std::string& path, int64_t size, bool& grew) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  base::Sha256 sha;
  char buf[256 * 1024];
  int64_t total = 0;
  grew = false;
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) break;
    total += n;
    if (total > size) {
      grew = true;
      break;
    }
    sha.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  if (::close(fd.Release()) != 0) return Fail(base::OsErr("close", path, errno));
  return "sha256:" + sha.FinalHex();
}

bool plainArchiveName(std::string_view file) {
  return !file.empty() && file.find('/') == std::string_view::npos && file.find('\\') == std::string_view::npos &&
         base::Base(std::string(file)) == file && file != "." && file != ".." && file.ends_with(".vizediraz");
}

}  // namespace

bool validFirstPartyDigest(std::string_view digest) {
  if (digest.size() != 71 || !digest.starts_with("sha256:")) return false;
  for (char c : digest.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

Result<FirstPartySet> readFirstPartySetIndex(const std::string& dir) {
  if (dir.empty()) return Fail("package set directory is required");
  auto info = ZAR_TRY(base::Stat(dir));
  if (!info.IsDir()) return Fail(Errorf("package set path is not a directory: %s", dir));
  const std::string index = base::Join(dir, kFirstPartySetIndex);
  base::Fd fd(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::OsErr("open", index, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(base::OsErr("stat", index, errno));
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxFirstPartySetIndexBytes) {
    return Fail(Errorf("set.json must be a regular file of at most %d bytes", kMaxFirstPartySetIndexBytes));
  }
  // One byte past the limit, so that a file grown since its size was read is seen.
  auto text = ZAR_TRY(readUpTo(fd.Get(), index, static_cast<size_t>(kMaxFirstPartySetIndexBytes) + 1));
  const std::string_view all(text);
  const size_t end = firstValueEnd(all);
  FirstPartySet set;
  if (auto st = json::Decode(end == std::string_view::npos ? all : all.substr(0, end), set,
                             json::DecodeOptions{.strict = true});
      !st) {
    return Fail(Errorf("read set.json: %w", st.error()));
  }
  for (char c : all.substr(end)) {
    if (!isJSONSpace(c)) {
      return Fail(Errorf("set.json has extra data or exceeds %d bytes", kMaxFirstPartySetIndexBytes));
    }
  }
  if (all.size() > static_cast<size_t>(kMaxFirstPartySetIndexBytes)) {
    return Fail(Errorf("set.json has extra data or exceeds %d bytes", kMaxFirstPartySetIndexBytes));
  }
  if (set.Schema != kFirstPartySetSchema || set.Packages.empty() || set.Packages.size() > kMaxFirstPartySetPackages) {
    return Fail("set.json has an invalid schema or package count");
  }
  std::set<std::string, std::less<>> seen;
  for (const firstPartySetPackage& pkg : set.Packages) {
    if (!pkg.ID.starts_with("zar.") || pkg.Version.empty() || !seen.insert(pkg.ID).second) {
      return Fail(Errorf("set.json has an invalid or duplicate package id: %q", pkg.ID));
    }
    if (!plainArchiveName(pkg.File)) return Fail(Errorf("set.json has an invalid archive name: %q", pkg.File));
    if (!validFirstPartyDigest(pkg.ContentDigest)) return Fail(Errorf("invalid content digest: %s", pkg.File));
  }
  return set;
}

Result<FirstPartySet> readFirstPartySet(const std::string& dir) {
  auto set = ZAR_TRY(readFirstPartySetIndex(dir));
  int64_t total = 0;
  for (const firstPartySetPackage& pkg : set.Packages) {
    const std::string path = base::Join(dir, pkg.File);
    auto info = base::Lstat(path);
    if (!info) return Fail(Errorf("archive %s: %w", pkg.File, info.error()));
    if (!info->IsRegular()) return Fail(Errorf("archive %s must be a regular file", pkg.File));
    if (info->size > kMaxFirstPartySetArchiveBytes - total) {
      return Fail(Errorf("package set archives exceed %d bytes", kMaxFirstPartySetArchiveBytes));
    }
    bool grew = false;
    auto digest = ZAR_TRY(archiveDigest(path, info->size, grew));
    if (grew || digest != pkg.ArchiveDigest) return Fail(Errorf("archive digest mismatch: %s", pkg.File));
    total += info->size;
  }
  return set;
}

Status stageMatchesSet(const plugins::Stage& stage, const firstPartySetPackage& pkg) {
  if (stage.Report.ID != pkg.ID || stage.Report.Version != pkg.Version || stage.ContentDigest != pkg.ContentDigest ||
      stage.ArchiveDigest != pkg.ArchiveDigest) {
    return Fail(Errorf("%s does not match set.json", pkg.File));
  }
  return {};
}

SetStages::~SetStages() {
  for (const std::string& token : tokens_) {
    // Only a token this system drew names a folder of its own below the staging folder.
    if (!token.starts_with("stg-") || !plugins::validStageToken(token)) continue;
    (void)base::RemoveAll(plugins::stageFolder(root_, token));
  }
}

SetArchiveStage stageSetArchive(ProjectPlugins& plugins, const std::string& path) {
  SetArchiveStage out;
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    out.Stage = Fail(base::OsErr("open", path, errno));
    return out;
  }
  out.Opened = true;
  const int raw = fd.Get();
  out.Stage = plugins.PluginStage([raw, &path](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      const ssize_t got = ::read(raw, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(base::OsErr("read", path, errno));
    }
  });
  if (::close(fd.Release()) != 0) out.Closed = Fail(base::OsErr("close", path, errno));
  return out;
}

}  // namespace zar::app
