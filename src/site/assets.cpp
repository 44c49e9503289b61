#include "site/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/regex.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/errors.h"
#include "files/index/paths.h"

namespace zar::site {
namespace {

constexpr std::string_view kReserved = ".zevarizov";

// True when abs is the ".zevarizov" folder of base or lies below it.
bool inReserved(std::string_view base_dir, std::string_view abs) {
  if (!files::WithinVolume(base_dir, abs)) return false;
  auto rel = files::RelSlash(base_dir, abs);
  if (!rel) return false;
  return *rel == kReserved || base::HasPrefix(*rel, std::string(kReserved) + "/");
}

// The volume folder behind a resolver's answer: the answer minus the reference's
// volume-relative path. An answer of any other shape cannot be confined and is refused.
Result<std::string> volumeFolderOf(std::string_view root, std::string_view ref, const std::string& abs) {
  files::ZarPath parsed = ZAR_TRY(files::ParseZarPath(ref));
  std::string clean = base::Clean(abs);
  if (parsed.Volume == "home") return std::string(root);
  if (parsed.Rel.empty()) return clean;
  std::string tail = "/" + parsed.Rel;
  if (clean.size() <= tail.size() || !base::HasSuffix(clean, tail)) return Fail(files::ErrPathEscapes);
  return clean.substr(0, clean.size() - tail.size());
}

// abs checked lexically and with links resolved: inside volume, never in the project's
// or the volume's ".zevarizov". The resolved path is returned, so what is later opened
// is what was checked; a path that does not exist stays lexical and fails where it is used.
Result<std::string> confine(std::string_view root, const std::string& volume, const std::string& abs) {
  if (inReserved(root, abs) || inReserved(volume, abs)) return Fail(files::ErrReservedPath);
  auto real = base::EvalSymlinks(abs);
  if (!real) {
    int code = base::OsCode(real.error());
    if (code == ENOENT || code == ENOTDIR) return abs;
    return Fail(real.error());
  }
  // A path that is its own real path has no link in any folder above it, so a clean
  // folder it lies in by name is its own real path too and need not be followed again.
  auto realFolder = [&](std::string_view dir) -> Result<std::string> {
    if (*real == abs && !dir.empty() && dir.front() == '/' && base::IsClean(dir) && files::WithinVolume(dir, abs)) {
      return std::string(dir);
    }
    return base::EvalSymlinks(std::string(dir));
  };
  auto real_volume = realFolder(volume);
  if (!real_volume) return Fail(real_volume.error());
  if (!files::WithinVolume(*real_volume, *real)) return Fail(files::ErrPathEscapes);
  // A home path's volume is the project folder itself, resolved once.
  auto real_root = volume == root ? real_volume : realFolder(root);
  if (!real_root) return Fail(real_root.error());
  if (inReserved(*real_root, *real) || inReserved(*real_volume, *real)) return Fail(files::ErrReservedPath);
  return std::move(*real);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-decoding of a URL path; nothing when an escape is malformed.
std::optional<std::string> pathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

const base::Regex& contentURLPattern() {
  static const base::Regex re = base::Regex::MustCompile(
      R"re(/api/v1/(?:content|render)/([^"'?\s]+)(?:\?[^"'\s]*)?|/files/([^"'?\s]+))re");
  return re;
}

std::string copyWarning(std::string_view page, std::string_view name, const Error& err) {
  return Sprintf("%s: write %s: %v", page, name, err);
}

}  // namespace

std::string publisher::href(std::string_view ref) {
  std::string r = files::MustSlash(base::TrimUnicodeSpace(ref));
  if (r.empty()) return {};
  if (std::string remote = remoteAssetURL(contentURL, r); !remote.empty()) return remote;
  if (live()) return liveAssetURL(prefix, publicAssetKey(r));
  std::string name = page;
  for (char& c : name) {
    if (c == '/') c = '-';
  }
  name += "-" + assetBaseName(r);
  std::string link = (absolute ? "/assets/" : "assets/") + name;
  auto abs = resolveAssetAbs(root, r, resolve);
  if (!abs) {
    warnings.push_back(Sprintf("%s: skip %s (%v)", page, r, abs.error()));
    return link;
  }
  if (!statAssetFile(*abs)) {
    warnings.push_back(Sprintf("%s: missing %s", page, r));
    return link;
  }
  std::string dst = base::Join(out, "assets", name);
  if (deferred) {
    deferred->push_back(pendingCopy{std::move(*abs), std::move(dst), page, std::move(name), warnings.size()});
    return link;
  }
  if (auto copied = copyFile(*abs, dst); !copied) warnings.push_back(copyWarning(page, name, copied.error()));
  return link;
}

size_t runCopies(const std::vector<pendingCopy>& copies, size_t offset, std::vector<std::string>& warnings) {
  size_t added = 0;
  for (const pendingCopy& c : copies) {
    auto copied = copyFile(c.src, c.dst);
    if (copied) continue;
    warnings.insert(warnings.begin() + static_cast<std::ptrdiff_t>(offset + c.warningAt + added),
                    copyWarning(c.page, c.name, copied.error()));
    ++added;
  }
  return added;
}

std::string remoteAssetURL(const std::function<std::string(std::string_view)>& content_url, std::string_view ref) {
  if (!content_url) return {};
  std::string url(base::TrimUnicodeSpace(content_url(ref)));
  if (base::HasPrefix(url, "http://") || base::HasPrefix(url, "https://")) return url;
  return {};
}

std::string liveJoin(std::string_view prefix, std::string_view path) {
  std::string p(base::TrimUnicodeSpace(prefix));
  if (!p.empty() && p.back() == '/') p.pop_back();
  std::string tail(path);
  if (tail.empty() || tail.front() != '/') tail.insert(tail.begin(), '/');
  return p + tail;
}

std::string liveAssetURL(std::string_view prefix, std::string_view key) {
  return liveJoin(prefix, "/_asset/" + files::MustSlash(base::TrimUnicodeSpace(key)));
}

Status copyAsset(std::string_view root, std::string_view out, std::string_view ref, const PathResolver& resolve) {
  std::string abs = ZAR_TRY(resolveAssetAbs(root, ref, resolve));
  return copyFile(abs, base::Join(out, "assets", assetBaseName(ref)));
}

Status copyFile(const std::string& src, const std::string& dst) {
  // Never blocks on a named pipe, and never follows a link put in place of the checked file.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (in < 0) return Fail(base::OsErr("open", src, errno));
  struct InClose {
    int fd;
    ~InClose() { ::close(fd); }
  } in_close{in};
  struct stat st;
  if (::fstat(in, &st) != 0) return Fail(base::OsErr("stat", src, errno));
  if (!S_ISREG(st.st_mode)) return Fail(files::ErrNotRegular);
  int fl = ::fcntl(in, F_GETFL);
  if (fl >= 0) ::fcntl(in, F_SETFL, fl & ~O_NONBLOCK);
  ZAR_CHECK(base::MkdirAll(base::Dir(dst), 0755));
  int outfd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (outfd < 0) return Fail(base::OsErr("open", dst, errno));
  Status copied;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      copied = Fail(base::OsErr("read", src, errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(outfd, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        copied = Fail(base::OsErr("write", dst, errno));
        break;
      }
      done += w;
    }
    if (!copied) break;
  }
  int closed = ::close(outfd);
  if (!copied) return copied;
  if (closed != 0) return Fail(base::OsErr("close", dst, errno));
  return {};
}

Result<std::string> resolveAssetAbs(std::string_view root, std::string_view ref, const PathResolver& resolve) {
  std::string_view r = base::TrimUnicodeSpace(ref);
  if (r.empty()) return Fail(files::ErrNotFound);
  if (resolve) {
    std::string abs = ZAR_TRY(resolve(r));
    if (!abs.empty()) {
      std::string volume = ZAR_TRY(volumeFolderOf(root, r, abs));
      if (!files::WithinVolume(volume, abs)) return Fail(files::ErrPathEscapes);
      return confine(root, volume, base::Clean(abs));
    }
  }
  std::string abs = files::AbsFromRel(root, files::MustSlash(homeRel(r)));
  if (!files::WithinVolume(root, abs)) return Fail(files::ErrPathEscapes);
  return confine(root, std::string(root), abs);
}

std::string publicAssetKey(std::string_view ref) {
  auto parsed = files::ParseZarPath(ref);
  if (!parsed) return files::MustSlash(ref);
  if (parsed->Volume == "home") return parsed->Rel;
  if (parsed->Rel.empty()) return parsed->Volume;
  return parsed->Volume + "/" + parsed->Rel;
}

std::vector<std::string> assetZarPathCandidates(std::string_view key) {
  std::string k = files::MustSlash(key);
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    std::string t(base::TrimUnicodeSpace(s));
    if (t.empty()) return;
    for (const std::string& have : out) {
      if (have == t) return;
    }
    out.push_back(std::move(t));
  };
  size_t slash = k.find('/');
  if (slash != std::string::npos && slash > 0 && k.substr(0, slash) != "home") {
    add(files::FormatZarPath(k.substr(0, slash), k.substr(slash + 1)));
  }
  add(k);
  if (!base::HasPrefix(k, "@")) add(files::ZarHomePath(k));
  return out;
}

std::string assetBaseName(std::string_view ref) {
  auto parsed = files::ParseZarPath(ref);
  if (!parsed || parsed->Rel.empty()) return base::Base(files::MustSlash(ref));
  return base::Base(parsed->Rel);
}

Status statAssetFile(const std::string& abs) {
  base::FileInfo info = ZAR_TRY(base::Stat(abs));
  if (info.IsDir()) return Fail(files::ErrIsDirectory);
  return {};
}

std::string rewriteInspectorURLs(std::string_view html, publisher& pub) {
  std::string out;
  size_t pos = 0;
  for (const auto& m : contentURLPattern().FindAllSubmatch(html)) {
    size_t begin = static_cast<size_t>(m[0].data() - html.data());
    size_t end = begin + m[0].size();
    std::string_view raw = m[1].data() != nullptr ? m[1] : m[2];
    std::optional<std::string> decoded = pathUnescape(raw);
    out.append(html.substr(pos, begin - pos));
    // The link is written inside an attribute or text of the page; a decoded path may hold
    // quotes or angle brackets, so it is escaped like every other inserted text.
    out += htmlEscape(pub.href(decoded ? *decoded : std::string(raw)));
    pos = end;
  }
  out.append(html.substr(pos));
  return out;
}

}  // namespace zar::site
