// Model downloads: each file fetched whole into memory, checked against its digest,
// written beside its final name and renamed into place.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/context.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "embed/model.h"
#include "models/fetch.h"
#include "net/client.h"
#include "pathguard/pathguard.h"

namespace zar::models {
namespace {

std::atomic<size_t> downloadCap{kMaxDownloadBytes};

struct modelJSON {
  int Dim = 0;
  std::string Kind;
  std::string License;
  std::string Name;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("dim", &modelJSON::Dim), Field("kind", &modelJSON::Kind),
                        Field("license", &modelJSON::License), Field("name", &modelJSON::Name));
  }
};

Status install(const std::string& root, const Entry& row, const ProgressFunc& progress, int64_t& size) {
  Result<std::string> dir = pathguard::ResolveChild(root, "models", row.Name);
  if (!dir) return Fail(Errorf("%w: %s", ErrUnknownModel, row.Name));
  // The downloaded files are written relative to the configuration folder, opened once:
  // a link put on the way after the check above still cannot carry them out of it. Each
  // file is whole and checked before its final name holds it.
  ZAR_CHECK(base::MkdirAll(base::Join(root, ".zevarizov"), 0755));
  base::Beneath conf = ZAR_TRY(base::Beneath::Open(base::Join(root, ".zevarizov")));
  const std::string rel = "models/" + row.Name;
  ZAR_CHECK(conf.MkdirAll(rel, 0755));
  auto place = [&](const std::string& name, std::string_view bytes) {
    return conf.WriteFile(rel + "/" + name, bytes, 0644);
  };
  if (!row.Files.empty()) {
    for (const File& f : row.Files) {
      std::string bytes = ZAR_TRY(fetchChecked(f.URL, f.SHA, progress, {f.Name, f.Published}));
      ZAR_CHECK(place(f.Name, bytes));
      size += int64_t(bytes.size());
    }
  } else {
    std::string tensors = ZAR_TRY(fetchChecked(row.SafetensorsURL, row.SafetensorsSHA, progress, {"model.safetensors"}));
    std::string vocab = ZAR_TRY(fetchChecked(row.VocabURL, row.VocabSHA, nullptr, {"vocab.txt"}));
    std::string image = ZAR_TRY(embed::PackSafetensors(tensors, vocab));
    tensors.clear();
    tensors.shrink_to_fit();
    ZAR_CHECK(place("model.zyrvec", image));
    size = int64_t(image.size());
  }
  const std::string kind = row.Kind.empty() ? "static-text" : row.Kind;
  // Only people read it; an install whose model files are in place is not failed by it.
  if (Result<std::string> text = json::EncodeIndentedLine(modelJSON{row.Dim, kind, row.License, row.Name})) {
    (void)place("model.json", *text);
  }
  return {};
}

}  // namespace

size_t setDownloadCapForTest(size_t cap) { return downloadCap.exchange(cap); }

Result<std::string> checkSHA(std::string bytes, std::string_view digest, std::string_view label) {
  if (digest.empty()) return bytes;
  if (!base::EqualFoldAscii(base::Sha256Hex(bytes), digest)) {
    return Fail(Errorf("%w: %s", ErrChecksumMismatch, std::string(label)));
  }
  return bytes;
}

std::vector<std::string> localModelCandidates() {
  const char* env = std::getenv("ZAR_MODEL_FILE");
  const char* tmp = std::getenv("TMPDIR");
  const std::string tmpdir = tmp && *tmp ? tmp : "/tmp";
  // A model of several files is installed from several copies: the variable holds a
  // list of paths, separated by ':' as PATH is.
  std::vector<std::string> out = base::Split(env ? env : "", ":");
  if (out.empty()) out.push_back("");
  out.push_back(tmpdir + "/zar-vision-bench/resnet18_places365.onnx");
  return out;
}

Result<std::string> readLocalSHA(const std::string& digest, const ProgressFunc& progress) {
  return readLocal(digest, {}, progress);
}

Result<std::string> readLocal(const std::string& digest, const std::vector<std::string>& names,
                              const ProgressFunc& progress) {
  for (const std::string& path : localModelCandidates()) {
    if (path.empty()) continue;
    // A file whose digest is known is taken by its bytes alone. One the publisher gave
    // no digest for is taken by its name, from the copies the user named: nothing else
    // can say which copy is meant.
    const std::string_view base = std::string_view(path).substr(path.rfind('/') + 1);
    if (digest.empty() && std::find(names.begin(), names.end(), base) == names.end()) continue;
    // Read whole, then checked: the bytes used are the bytes that passed.
    Result<std::string> bytes = base::ReadFileLimited(path, downloadCap.load());
    if (!bytes) continue;
    Result<std::string> ok = checkSHA(*std::move(bytes), digest, path);
    if (!ok) continue;
    if (progress) progress(int64_t(ok->size()), int64_t(ok->size()));
    return ok;
  }
  if (digest.empty()) {
    return Fail(Errorf("models: no local file named %s", names.empty() ? std::string() : names.front()));
  }
  return Fail(Errorf("models: no local file with sha256 %s", digest));
}

Result<std::string> fetchHTTP(const std::string& url, const std::string& digest, const ProgressFunc& progress) {
  net::FetchOptions opts;
  opts.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout);
  opts.MaxBody = downloadCap.load();
  opts.FollowRedirects = true;
  opts.MaxRedirects = kMaxRedirects;
  opts.KeepHTTPS = true;
  opts.Headers.Set("User-Agent", "zar");
  opts.Progress = progress;
  net::FetchResponse resp = ZAR_TRY(net::Get(base::Context::Background(), url, opts));
  if (resp.Status != 200) {
    return Fail(Errorf("models: GET %s: %d %s", url, resp.Status, std::string(net::StatusText(resp.Status))));
  }
  return checkSHA(std::move(resp.Body), digest, url);
}

Result<std::string> fetchChecked(const std::string& url, const std::string& digest, const ProgressFunc& progress,
                                 const std::vector<std::string>& names) {
  std::optional<Error> fetchErr;
  if (!url.empty()) {
    Result<std::string> got = fetchHTTP(url, digest, progress);
    if (got) return got;
    fetchErr = got.error();
  }
  if (!digest.empty() || !names.empty()) {
    if (Result<std::string> local = readLocal(digest, names, progress)) return local;
  }
  if (fetchErr) return Fail(*fetchErr);
  if (!digest.empty()) return Fail(Errorf("models: missing url (set ZAR_MODEL_FILE to a file with sha256 %s)", digest));
  if (!names.empty()) return Fail(Errorf("models: missing url (set ZAR_MODEL_FILE to your copy of %s)", names.front()));
  return Fail("models: missing url");
}

Status DownloadProgress(const std::string& root, std::string_view name, const ProgressFunc& progress, Info* info) {
  if (info) *info = Info{};
  // A row without a download still installs from local copies (ZAR_MODEL_FILE).
  std::optional<Entry> row = Lookup(name);
  if (!row) return Fail(Errorf("%w: %s", ErrUnknownModel, std::string(name)));
  int64_t size = 0;
  ZAR_CHECK(install(root, *row, progress, size));
  if (info) {
    *info = Info{row->Name, row->Dim, row->Kind.empty() ? "static-text" : row->Kind, "disk", row->License, true, true,
                 size};
  }
  return {};
}

}  // namespace zar::models
