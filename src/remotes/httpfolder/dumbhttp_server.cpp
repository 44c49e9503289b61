#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "files/index/paths.h"
#include "remotes/contenthash.h"
#include "remotes/httpfolder/dumbhttp.h"
#include "remotes/transfer.h"

namespace zar::remotes {

namespace {

constexpr size_t kChunk = size_t{1} << 20;

// Where a relative path lands: the scoped root as it is on disk (links in the root and
// the bucket resolved, which the caller's settings chose) and rel below it.
struct resolvedTarget {
  std::string scoped;  // resolved when it exists, else as written
  std::string abs;
};

std::string segmentsText(const std::vector<std::string>& segs, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back('/');
    out += segs[i];
  }
  return out;
}

// The folder that holds rel's last segment, opened from scoped one folder at a time
// without following any link, so what is opened lies below scoped whatever the folders
// on the way are swapped for meanwhile. A link on the way is ErrInvalidSyncPath. With
// create, missing folders are made (0755); without, a missing one is the OS error.
Result<base::Fd> openParent(const std::string& scoped, std::string_view rel, bool create) {
  base::Fd cur(::open(scoped.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return Fail(base::OsErr("open", scoped, errno));
  const std::vector<std::string> segs = base::Split(rel, "/");
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    const char* seg = segs[i].c_str();
    int fd = ::openat(cur.Get(), seg, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.Get(), seg, 0755) != 0 && errno != EEXIST) {
        return Fail(base::OsErr("mkdir", base::Join(scoped, segmentsText(segs, i + 1)), errno));
      }
      fd = ::openat(cur.Get(), seg, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int code = errno;
      struct stat st {};
      if ((code == ENOTDIR || code == ELOOP) && ::fstatat(cur.Get(), seg, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Fail(ErrInvalidSyncPath);
      }
      return Fail(base::OsErr("open", base::Join(scoped, segmentsText(segs, i + 1)), code));
    }
    cur.Reset(fd);
  }
  return cur;
}

Result<resolvedTarget> resolveTarget(const dumbHTTPHandler& h, std::string_view bucket, std::string_view rel) {
  ZAR_CHECK(validateDumbHTTPRelPath(rel));
  std::string scoped = ZAR_TRY(dumbHTTPScopedRoot(h, bucket));
  if (!files::WithinVolume(scoped, base::Clean(base::Join(scoped, rel)))) return Fail(ErrInvalidSyncPath);
  if (auto real = base::EvalSymlinks(scoped)) {
    scoped = std::move(*real);
    // Only a link on the way counts here; a missing folder is for the operation to judge.
    auto parent = openParent(scoped, rel, false);
    if (!parent && parent.error().Is(ErrInvalidSyncPath)) return Fail(parent.error());
  }
  std::string abs = base::Join(scoped, rel);
  return resolvedTarget{std::move(scoped), std::move(abs)};
}

bool reservedName(const dumbHTTPHandler& h, std::string_view name) {
  return (!h.reserved.empty() && name == h.reserved) || name.starts_with(kDumbHTTPTempPrefix);
}

// The house quoting with the two short escapes the revision writes as \u00XX.
void appendRevisionQuoted(std::string& out, std::string_view s) {
  std::string q;
  json::AppendQuoted(q, s, true);
  out.reserve(out.size() + q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\' || i + 1 >= q.size()) {
      out.push_back(q[i]);
      continue;
    }
    const char next = q[++i];
    if (next == 'b') {
      out += "\\u0008";
    } else if (next == 'f') {
      out += "\\u000c";
    } else {
      out.push_back('\\');
      out.push_back(next);
    }
  }
}

Result<std::string> sha256OfFile(const std::string& path, std::string& buf) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  base::Sha256 sum;
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::OsErr("read", path, errno));
    }
    if (n == 0) break;
    sum.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return sum.FinalHex();
}

void writeOsFailure(net::ResponseWriter& w, const Error& err) {
  if (err.Is(ErrInvalidSyncPath)) return writeDumbHTTPError(w, 400, err.Message());
  writeDumbHTTPError(w, 500, err.Message());
}

}  // namespace

void writeDumbHTTPError(net::ResponseWriter& w, int status, std::string_view message) {
  std::string body = "{\"error\":";
  json::AppendQuoted(body, message, true);
  body.push_back('}');
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

Status validateDumbHTTPRelPath(std::string_view path) {
  if (path.empty() || path.size() > kDumbHTTPMaxPath || path.front() == '/') return Fail(ErrInvalidSyncPath);
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return Fail(ErrInvalidSyncPath);
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return Fail(ErrInvalidSyncPath);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Result<std::string> dumbHTTPScopedRoot(const dumbHTTPHandler& h, std::string_view bucket) {
  const std::string root = ZAR_TRY(base::Abs(h.root));
  const std::string b = normalizePrefix(bucket);
  if (b.empty()) return root;
  if (!validateDumbHTTPRelPath(b)) return Fail(ErrInvalidRemoteBucket);
  std::string scoped = base::Clean(base::Join(root, b));
  if (!files::WithinVolume(root, scoped)) return Fail(ErrInvalidRemoteBucket);
  return scoped;
}

Result<std::string> resolveDumbHTTPPath(const dumbHTTPHandler& h, std::string_view bucket, std::string_view rel) {
  resolvedTarget t = ZAR_TRY(resolveTarget(h, bucket, rel));
  return std::move(t.abs);
}

std::string ManifestRevision(const std::vector<ManifestFile>& files) {
  std::string text;
  if (files.empty()) {
    text = "null";
  } else {
    text.push_back('[');
    for (size_t i = 0; i < files.size(); ++i) {
      if (i > 0) text.push_back(',');
      text += "{\"path\":";
      appendRevisionQuoted(text, files[i].Path);
      text += ",\"size\":" + std::to_string(files[i].Size) + ",\"hash\":";
      appendRevisionQuoted(text, files[i].Hash);
      text.push_back('}');
    }
    text.push_back(']');
  }
  return std::string(kSha256Prefix) + base::Sha256Hex(text);
}

Manifest BuildManifest(const std::vector<ManifestFile>& files) {
  std::vector<ManifestFile> sorted = files;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ManifestFile& a, const ManifestFile& b) { return a.Path < b.Path; });
  Manifest m{.Protocol = std::string(kManifestProtocol), .Version = kManifestVersion};
  m.Revision = ManifestRevision(sorted);
  m.Files = std::move(sorted);
  return m;
}

Result<std::vector<ManifestFile>> scanDumbHTTPFiles(const dumbHTTPHandler& h, std::string_view bucket) {
  const std::string scoped = ZAR_TRY(dumbHTTPScopedRoot(h, bucket));
  ZAR_CHECK(base::MkdirAll(scoped, 0755));
  // A scoped root reached through a link chosen in the settings is served; links
  // below it are not.
  const std::string real = ZAR_TRY(base::EvalSymlinks(scoped));

  std::vector<ManifestFile> out;
  std::optional<Error> failure;
  std::string buf(kChunk, '\0');
  base::Walk(real, [&](const std::string& path, const base::DirEntry& entry, const Error* err) {
    if (err != nullptr) {
      if (!err->Is(base::ErrNotExist)) failure = *err;
      return base::WalkAction::Stop;
    }
    if (path == real) return base::WalkAction::Continue;
    auto info = base::Lstat(path);
    if (!info) {
      failure = info.error();
      return base::WalkAction::Stop;
    }
    // Links are reported, never entered; folders are descended into.
    if (!info->IsRegular()) return base::WalkAction::Continue;
    if (reservedName(h, entry.name)) return base::WalkAction::Continue;
    const std::string rel = base::ToSlash(path.substr(real.size() + 1));
    if (!validateDumbHTTPRelPath(rel)) return base::WalkAction::Continue;
    auto sum = sha256OfFile(path, buf);
    if (!sum) {
      failure = sum.error();
      return base::WalkAction::Stop;
    }
    out.push_back({rel, info->size, std::string(kSha256Prefix) + *sum});
    if (out.size() > kDumbHTTPMaxFiles) {
      failure = Error(ErrManifestTooLarge);
      return base::WalkAction::Stop;
    }
    return base::WalkAction::Continue;
  });
  if (failure) return Fail(*failure);
  std::stable_sort(out.begin(), out.end(), [](const ManifestFile& a, const ManifestFile& b) { return a.Path < b.Path; });
  return out;
}

void dumbHTTPHandler::writeInfo(net::ResponseWriter& w) const {
  const ProtocolInfo info{.Protocol = std::string(kManifestProtocol), .Version = kManifestVersion, .Read = read,
                          .Write = write, .MaxPut = kDumbHTTPMaxPut, .Hash = "sha256"};
  writeJSON(w, 200, info);
}

void dumbHTTPHandler::serveManifest(net::ResponseWriter& w, net::Request& r, std::string_view bucket) const {
  if (r.Method != "GET") return writeDumbHTTPError(w, 400, "bad method");
  if (!read) return writeDumbHTTPError(w, 403, "read disabled");
  auto files = scanDumbHTTPFiles(*this, bucket);
  if (!files) {
    const Error& e = files.error();
    if (e.Is(ErrManifestTooLarge)) return writeDumbHTTPError(w, 413, e.Message());
    if (e.Is(ErrInvalidSyncPath) || e.Is(ErrInvalidRemoteBucket)) return writeDumbHTTPError(w, 400, e.Message());
    return writeDumbHTTPError(w, 500, e.Message());
  }
  writeJSON(w, 200, BuildManifest(*files));
}

void dumbHTTPHandler::serveFile(net::ResponseWriter& w, net::Request& r, std::string_view bucket) const {
  const std::vector<std::string> paths = r.Query().GetAll("path");
  const std::string rel = paths.empty() ? std::string() : paths.front();
  if (r.Method == "GET") {
    if (!read) return writeDumbHTTPError(w, 403, "read disabled");
    return getFile(w, bucket, rel);
  }
  if (r.Method == "PUT") {
    if (!write) return writeDumbHTTPError(w, 403, "write disabled");
    return putFile(w, r, bucket, rel);
  }
  writeDumbHTTPError(w, 400, "bad method");
}

void dumbHTTPHandler::getFile(net::ResponseWriter& w, std::string_view bucket, std::string_view rel) const {
  auto target = resolveTarget(*this, bucket, rel);
  if (!target) return writeDumbHTTPError(w, 400, target.error().Message());
  auto parent = openParent(target->scoped, rel, false);
  if (!parent) {
    const int code = base::OsCode(parent.error());
    if (code == ENOENT || code == ENOTDIR) return writeDumbHTTPError(w, 404, "not found");
    return writeOsFailure(w, parent.error());
  }
  const std::string name = base::Base(rel);
  struct stat st {};
  if (::fstatat(parent->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return writeDumbHTTPError(w, 404, "not found");
    return writeDumbHTTPError(w, 500, base::OsErr("lstat", target->abs, errno).Message());
  }
  if (!S_ISREG(st.st_mode)) return writeDumbHTTPError(w, 404, "not found");
  base::Fd fd(::openat(parent->Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Gone, or swapped for a link since it was looked at.
    if (errno == ENOENT || errno == ELOOP) return writeDumbHTTPError(w, 404, "not found");
    return writeDumbHTTPError(w, 500, base::OsErr("open", target->abs, errno).Message());
  }
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return writeDumbHTTPError(w, 404, "not found");

  // The length announced is the file's size when opened; a file that grows meanwhile is
  // sent as it was, one that shrinks ends the answer short, which the client notices.
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.Headers().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  std::string buf(kChunk, '\0');
  int64_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = ::read(fd.Get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, kChunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    left -= n;
  }
}

void dumbHTTPHandler::putFile(net::ResponseWriter& w, net::Request& r, std::string_view bucket,
                              std::string_view rel) const {
  auto target = resolveTarget(*this, bucket, rel);
  if (!target) return writeDumbHTTPError(w, 400, target.error().Message());
  const std::string name = base::Base(rel);
  if (reservedName(*this, name)) return writeDumbHTTPError(w, 400, "invalid sync path");
  const std::string want(base::TrimSpace(r.Headers.Get(kSyncHashHeader)));
  if (want.empty()) return writeDumbHTTPError(w, 400, "missing hash");

  // One byte past the limit tells a body that is too large.
  constexpr size_t kLimit = static_cast<size_t>(kDumbHTTPMaxPut) + 1;
  auto read = readUpTo(r.ContentLength, kLimit, [&](char* out, size_t n) { return r.Read(out, n); });
  if (!read) return writeDumbHTTPError(w, 500, read.error().Message());
  const std::string body = std::move(*read);
  const size_t len = body.size();
  if (len > static_cast<size_t>(kDumbHTTPMaxPut)) return writeDumbHTTPError(w, 413, "body too large");
  if (!ContentHashEqual(want, std::string(kSha256Prefix) + base::Sha256Hex(body))) {
    return writeDumbHTTPError(w, 409, "sync hash mismatch");
  }

  // From here on the work happens in the opened folder, which lies below the resolved
  // scoped root by construction: a link swapped in on the way is refused when met, and
  // the rename cannot land anywhere else.
  if (auto made = base::MkdirAll(target->scoped, 0755); !made) return writeDumbHTTPError(w, 500, made.error().Message());
  auto real = base::EvalSymlinks(target->scoped);
  if (!real) return writeDumbHTTPError(w, 500, real.error().Message());
  auto parent = openParent(*real, rel, true);
  if (!parent) return writeOsFailure(w, parent.error());
  const int dir = parent->Get();
  struct stat st {};
  const bool existed = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);

  auto suffix = base::RandomHex(16);
  if (!suffix) return writeDumbHTTPError(w, 500, suffix.error().Message());
  const std::string tmp = std::string(kDumbHTTPTempPrefix) + *suffix;
  const std::string tmpAbs = base::Join(base::Dir(target->abs), tmp);
  base::Fd out(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return writeDumbHTTPError(w, 500, base::OsErr("open", tmpAbs, errno).Message());
  auto drop = [&](std::string_view op, int code) {
    out.Reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    writeDumbHTTPError(w, 500, base::OsErr(op, tmpAbs, code).Message());
  };
  for (size_t off = 0; off < body.size();) {
    const ssize_t n = ::write(out.Get(), body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop("write", errno);
    off += static_cast<size_t>(n);
  }
  if (::close(out.Release()) != 0) return drop("close", errno);
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return drop("rename", errno);
  w.WriteHeader(existed ? 200 : 201);
}

void ServeDumbHTTP(net::ResponseWriter& w, net::Request& r, std::string_view bucket, std::string_view root,
                   std::string_view key, bool read, bool write, std::string_view reserved) {
  const dumbHTTPHandler h{.root = std::string(root), .key = std::string(key), .read = read, .write = write,
                          .reserved = std::string(reserved)};
  const std::vector<std::string> given = r.Headers.Values(kSyncKeyHeader);
  if (h.key.empty() || given.empty() || !base::ConstantTimeEqual(given.front(), h.key)) {
    return writeDumbHTTPError(w, 401, "unauthorized");
  }
  const std::vector<std::string> ops = r.Query().GetAll("op");
  const std::string_view op = ops.empty() ? std::string_view() : base::TrimSpace(ops.front());
  if (op == "file") return h.serveFile(w, r, bucket);
  if (op == "info") return h.writeInfo(w);
  if (op == "manifest") return h.serveManifest(w, r, bucket);
  writeDumbHTTPError(w, 400, "bad op");
}

}  // namespace zar::remotes
