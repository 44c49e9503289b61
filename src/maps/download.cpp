#include "maps/download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/config.h"
#include "maps/catalogue.h"
#include "maps/http.h"
#include "pathguard/pathguard.h"

namespace zar::maps {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

struct mapJSON {
  std::string Attribution, License, Name;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("attribution", &mapJSON::Attribution), Field("license", &mapJSON::License),
                        Field("name", &mapJSON::Name));
  }
};

Error statusError(const std::string& url, int status) {
  return Errorf("maps: GET %s: %s", url, std::to_string(status) + " " + std::string(net::StatusText(status)));
}

// The archive written as path's replacement through path.tmp, which is held under an
// exclusive lock from its opening to the rename: a second installer of the same pack,
// in this process or another, is refused rather than writing into the same file.
Status writeArchive(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(base::OsErr("open", tmp, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return Fail(ErrDownloadRunning);
      return Fail(base::OsErr("flock", tmp, err));
    }
    // The installer before us may have renamed the file we opened into place: only the
    // file still named .tmp is ours to write.
    struct stat held{}, named{};
    if (::fstat(fd, &held) != 0 || ::stat(tmp.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      ::close(fd);
      fd = -1;
      if (attempt == 5) return Fail(ErrDownloadRunning);
    }
  }
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    return Fail(base::OsErr(op, tmp, err));
  };
  if (::ftruncate(fd, 0) != 0) return fail("truncate", errno);
  constexpr size_t kPart = size_t{1} << 20;
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, std::min(kPart, bytes.size() - at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    at += size_t(n);
    if (internal::writeHook) internal::writeHook(at);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  ::close(fd);
  return {};
}

}  // namespace

Result<size_t> progressReader::Read(char* buf, size_t n) {
  auto got = R->Read(buf, n);
  if (got && *got > 0) {
    N += int64_t(*got);
    if (Progress) Progress(N, Total);
  }
  return got;
}

Result<std::string> checkSHA(std::string bytes, std::string_view sha256, std::string_view label) {
  if (sha256.empty()) return bytes;
  if (!base::EqualFoldAscii(base::Sha256Hex(bytes), sha256))
    return Fail(Errorf("%w: %s", Error(ErrChecksum), std::string(label)));
  return bytes;
}

bool looksLikeStyle(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v || !v->IsObject()) return false;
  const json::Value* version = v->Get("version");
  return version && version->IsNumber() && version->AsDouble() == 8 && v->Get("layers") != nullptr;
}

Result<std::string> fetchHTTP(const std::string& url, std::string_view sha256, const ProgressFunc& progress) {
  auto r = ZAR_TRY(httpClient().Open(base::Context::Background(), "GET", url, {}, requestOptions(0)));
  if (r->Status != 200) return Fail(statusError(url, r->Status));
  const int64_t cap = internal::downloadCap.load();
  progressReader pr{r.get(), 0, r->ContentLength, progress};
  std::string body;
  if (r->ContentLength > 0 && r->ContentLength <= cap) body.reserve(size_t(r->ContentLength));
  std::string chunk(1 << 16, '\0');
  for (;;) {
    size_t got = ZAR_TRY(pr.Read(chunk.data(), chunk.size()));
    if (got == 0) break;
    // One byte past the cap is enough to know: the cut-off bytes are never installed.
    if (int64_t(body.size() + got) > cap) return Fail(ErrDownloadTooBig);
    body.append(chunk.data(), got);
  }
  return checkSHA(std::move(body), sha256, url);
}

Result<std::string> readLocal(std::string_view sha256, const ProgressFunc& progress) {
  std::string path = env("ZAR_MAP_FILE");
  if (path.empty()) return Fail(ErrNoMapFile);
  auto bytes = ZAR_TRY(base::ReadFileLimited(path, size_t(kMaxDownload)));
  auto out = ZAR_TRY(checkSHA(std::move(bytes), sha256, path));
  if (progress) progress(int64_t(out.size()), int64_t(out.size()));
  return out;
}

Result<std::string> fetchPack(std::string_view source, const ProgressFunc& progress, const Entry& row) {
  if (!row.URL.empty()) {
    auto got = fetchHTTP(row.URL, row.SHA, progress);
    if (got) return got;
    auto local = readLocal(row.SHA, progress);
    if (local) return local;
    return got;
  }
  if (auto local = readLocal(row.SHA, progress)) return local;
  std::string src(base::TrimSpace(source));
  if (src.empty()) src = env("ZAR_MAP_SOURCE");
  if (src.empty()) src = std::string(config::kDefaultMapSource);
  return extractFrom(src, int(row.MaxZoom), row.BBox, row.SHA, progress);
}

void fetchSiblingStyle(const std::string& packDir, std::string_view archiveURL) {
  const std::string target = packDir + "/" + std::string(kStyleFile);
  if (std::string file = env("ZAR_MAP_FILE"); !file.empty()) {
    auto style = base::ReadFileLimited(base::Join(base::Dir(file), kStyleFile), kMaxStyle);
    if (style && looksLikeStyle(*style)) {
      (void)base::WriteFileAtomic(target, *style, 0644);
      return;
    }
  }
  std::string url = StyleURLFromTiles(archiveURL);
  if (url.empty()) return;
  auto r = httpClient().Get(base::Context::Background(), url, requestOptions(kMaxStyle));
  if (!r || r->Status != 200 || r->BodyExceeded || !looksLikeStyle(r->Body)) return;
  (void)base::WriteFileAtomic(target, r->Body, 0644);
}

Result<Info> DownloadProgress(const std::string& root, std::string_view name, std::string_view source,
                              const std::vector<Entry>& configured, const ProgressFunc& progress) {
  auto row = Lookup(name, configured, source);
  if (!row) return Fail(Errorf("%w: %s", Error(ErrUnknownMap), std::string(name)));
  std::string bytes = ZAR_TRY(fetchPack(source, progress, *row));
  if (bytes.size() < 8 || bytes.compare(0, 7, "PMTiles") != 0 || uint8_t(bytes[7]) != 3) return Fail(ErrNotPMTiles);
  auto dir = pathguard::ResolveChild(root, "maps", row->Name);
  if (!dir) return Fail(Errorf("%w: %s", Error(ErrUnknownMap), std::string(name)));
  ZAR_CHECK(base::MkdirAll(*dir, 0755));
  ZAR_CHECK(writeArchive(*dir + "/" + std::string(kArchiveFile), bytes));
  if (auto text = json::EncodeIndentedLine(mapJSON{row->Attribution, row->License, row->Name}))
    (void)base::WriteFileAtomic(*dir + "/map.json", *text, 0644);
  fetchSiblingStyle(*dir, row->URL);
  Info info;
  info.Name = row->Name;
  info.Label = row->Label;
  info.Source = "disk";
  info.License = row->License;
  info.Attribution = row->Attribution;
  info.Present = true;
  info.Download = true;
  info.Bytes = int64_t(bytes.size());
  info.HasStyle = HasStyle(root, row->Name);
  return info;
}

}  // namespace zar::maps
