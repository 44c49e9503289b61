#include "remotes/blob.h"

#include <array>
#include <cstring>

#include "base/strings.h"

namespace zar::remotes {

Result<size_t> BytesReader::Read(char* out, size_t n) {
  const size_t k = std::min(n, rest_.size());
  if (k > 0) std::memcpy(out, rest_.data(), k);
  rest_.remove_prefix(k);
  return k;
}

Result<std::string> Blob::Get(const base::Context& ctx, std::string_view bucket, std::string_view key) {
  BytesSink sink;
  ZAR_CHECK(GetTo(ctx, bucket, key, sink));
  return std::move(sink.Bytes());
}

Pinger* PingerOf(Blob& blob) { return dynamic_cast<Pinger*>(&blob); }
Closer* CloserOf(Blob& blob) { return dynamic_cast<Closer*>(&blob); }
ManifestBlob* ManifestOf(Blob& blob) { return dynamic_cast<ManifestBlob*>(&blob); }

Result<std::string> NormalizeProvider(std::string_view name) {
  const std::string n = base::ToLowerAscii(base::TrimSpace(name));
  if (n.empty() || n == "s3") return std::string("s3");
  if (n == "httpfolder" || n == "http-folder") return std::string("http-folder");
  if (n == "ftp" || n == "sftp" || n == "folder" || n == "webdav") return n;
  return Fail(ErrInvalidProvider);
}

}  // namespace zar::remotes
