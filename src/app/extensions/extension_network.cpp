#include "app/extensions/extension_network.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "app/core/core.h"
#include "app/extensions/project_extensions.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "config/config.h"
#include "files/index/paths.h"
#include "net/url.h"

namespace zar::app {

namespace {

constexpr size_t kMaxURLBytes = 2048;

// A fetcher made for one fetch when the engine holds none.
class fetchOwnDownloader : public publicStreamFetcher {
 public:
  Result<std::unique_ptr<netfetch::FetchStream>> OpenWithOrigin(const base::Context& ctx, std::string_view url,
                                                                const netfetch::Validators& v, int64_t cap,
                                                                const netfetch::OriginFunc& on_origin) const override {
    return fetcher_.OpenWithOrigin(ctx, url, v, cap, on_origin);
  }

 private:
  netfetch::Fetcher fetcher_ = netfetch::NewDownloadFetcher();
};

// The fetched body as the bytes of a binary transaction.
class fetchStreamSource : public BinarySource {
 public:
  explicit fetchStreamSource(netfetch::FetchStream& s) : s_(s) {}
  Result<size_t> Read(char* buf, size_t n) override { return s_.Read(buf, n); }

 private:
  netfetch::FetchStream& s_;
};

std::string fetchTempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// A new owner-only file "zar-extension-bytes-<random>.tmp" in the temporary folder.
Result<std::unique_ptr<ExtensionFetchedBytes>> fetchCreateSpool() {
  std::string unique = ZAR_TRY(base::RandomHex(24));
  std::string path = base::Join(fetchTempFolder(), "zar-extension-bytes-" + unique + ".tmp");
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  auto spool = std::make_unique<ExtensionFetchedBytes>(std::move(fd), path);
  if (::fchmod(spool->File(), 0600) != 0) return Fail(base::OsErr("chmod", path, errno));
  return spool;
}

Status fetchWriteAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t k = ::write(fd, data, n);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return Fail(base::OsErr("write", path, errno));
    data += k;
    n -= static_cast<size_t>(k);
  }
  return {};
}

int64_t fetchDeclaredLength(const net::Header& h) {
  const std::string text(base::TrimSpace(h.Get("Content-Length")));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return 0;
  return v;
}

}  // namespace

std::shared_ptr<const publicStreamFetcher> newDownloadFetcher() { return std::make_shared<fetchOwnDownloader>(); }

ExtensionFetchedBytes::~ExtensionFetchedBytes() {
  file_.Reset();
  if (!path_.empty()) (void)::unlink(path_.c_str());
}

int64_t extensionFetchLimit(const config::Config& cfg, bool for_save) {
  int64_t limit = cfg.PublicDownloads.MaxBytes;
  if (limit < 1 || limit > config::kDownloadMaxBytesLimit) limit = config::kDownloadMaxBytesDefault;
  if (for_save && cfg.BinaryTransactions.MaxBytes >= 1) limit = std::min(limit, cfg.BinaryTransactions.MaxBytes);
  return limit;
}

void ExtensionFetches::useDownloadFetcher(std::shared_ptr<const publicStreamFetcher> fetcher) {
  std::lock_guard lk(fetcher_mu_);
  fetcher_ = std::move(fetcher);
}

Result<std::string> ExtensionFetches::validateExtensionFetch(std::string_view url) const {
  if (base::TrimSpace(core_.Root).empty()) return Fail("engine is unavailable");
  if (url.empty() || url.size() > kMaxURLBytes) return Fail("URL is required and must be at most 2048 characters");
  auto u = net::ParseURL(url);
  if (!u || u->HasFragment || !u->Fragment.empty() || u->HasUser) {
    return Fail("URL must be public HTTPS without user information or a fragment");
  }
  std::string origin = netfetch::Origin(url);
  if (origin.empty()) return Fail("URL must have an HTTPS origin");
  const net::QueryValues query = net::ParseQuery(u->RawQuery);
  for (const auto& [name, value] : query.Items()) {
    if (netfetch::IsCredentialQueryName(name)) {
      return Fail(Errorf("URL query parameter %q is not supported for public fetches", name));
    }
  }
  return origin;
}

Result<std::unique_ptr<netfetch::FetchStream>> ExtensionFetches::open(const base::Context& ctx, std::string_view id,
                                                                      std::string_view url, int64_t limit,
                                                                      bool local) {
  const std::string origin = ZAR_TRY(validateExtensionFetch(url));
  ZAR_CHECK(extensions_.CheckExtensionOrigin(id, origin, local));
  std::shared_ptr<const publicStreamFetcher> fetcher;
  {
    std::lock_guard lk(fetcher_mu_);
    fetcher = fetcher_;
  }
  if (!fetcher) fetcher = std::make_shared<fetchOwnDownloader>();
  // Grants are read anew for every hop, so a revoked one stops the next redirect.
  const std::string ext_id(id);
  return fetcher->OpenWithOrigin(ctx, url, {}, limit, [this, ext_id, local](std::string_view o) -> Status {
    return extensions_.CheckExtensionOrigin(ext_id, o, local);
  });
}

Result<std::unique_ptr<ExtensionFetchedBytes>> ExtensionFetches::FetchExtensionBytes(const base::Context& ctx,
                                                                                     std::string_view id,
                                                                                     std::string_view url,
                                                                                     bool local) {
  const int64_t limit = extensionFetchLimit(*core_.configView(), false);
  std::unique_ptr<netfetch::FetchStream> stream = ZAR_TRY(open(ctx, id, url, limit, local));
  struct Closer {
    netfetch::FetchStream& s;
    ~Closer() { (void)s.Close(); }
  } closer{*stream};
  if (stream->Status != 200) return Fail(Errorf("source returned HTTP %d", stream->Status));

  std::unique_ptr<ExtensionFetchedBytes> spool = ZAR_TRY(fetchCreateSpool());
  std::string buf(1 << 16, '\0');
  int64_t copied = 0;
  for (;;) {
    auto n = stream->Read(buf.data(), buf.size());
    if (!n) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      return Fail(n.error());
    }
    if (*n == 0) break;
    copied += static_cast<int64_t>(*n);
    if (copied > limit) return Fail(Errorf("public response exceeds %d-byte limit", limit));
    ZAR_CHECK(fetchWriteAll(spool->File(), buf.data(), *n, spool->Path()));
  }
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (::lseek(spool->File(), 0, SEEK_SET) != 0) return Fail(base::OsErr("seek", spool->Path(), errno));
  spool->Size = copied;
  spool->ContentType = stream->Headers.Get("Content-Type");
  spool->FinalURL = stream->FinalURL.String();
  return spool;
}

std::pair<BinarySaveResult, Status> ExtensionFetches::FetchExtensionToFile(const base::Context& ctx,
                                                                           std::string_view id,
                                                                           std::string_view url,
                                                                           std::string_view path,
                                                                           const ExtensionFetchProgress& progress,
                                                                           bool local) {
  const int64_t limit = extensionFetchLimit(*core_.configView(), true);
  auto opened = open(ctx, id, url, limit, local);
  if (!opened) return {{}, Fail(opened.error())};
  std::unique_ptr<netfetch::FetchStream> stream = std::move(*opened);
  struct Closer {
    netfetch::FetchStream& s;
    ~Closer() { (void)s.Close(); }
  } closer{*stream};
  if (stream->Status != 200) return {{}, Fail(Errorf("public download returned HTTP %d", stream->Status))};

  const int64_t expected = fetchDeclaredLength(stream->Headers);
  base::Context run = ctx;
  if (expected > 0) run = WithBinaryExpectedSize(ctx, expected);
  BinaryProgressFunc report;
  if (progress) {
    report = [&progress, expected](const BinaryProgress& p) {
      progress(p.ID, p.Phase, p.Received, p.Total == 0 && expected > 0 ? expected : p.Total);
    };
  }

  // The folder and the last element of the project path, a trailing "/" dropped.
  std::string_view rest = path;
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  std::string name;
  if (rest.empty()) {
    name = ".";
  } else if (rest == "/") {
    name = "/";
  } else {
    size_t slash = rest.rfind('/');
    name = std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
  }
  const std::string folder = files::ParentDir(path);
  fetchStreamSource source(*stream);
  return binary_.CreateBinary(run, folder, name, &source, limit, report);
}

}  // namespace zar::app
