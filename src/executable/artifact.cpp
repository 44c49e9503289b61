#include "executable/artifact.h"

#include <algorithm>
#include <cstring>

#include "executable/filename.h"

namespace zar::executable {

size_t ArtifactReader::Read(char* buf, size_t n) {
  size_t cap = static_cast<size_t>(std::max<int64_t>(limit_, 0));
  size_t end = std::min(data_.size(), cap);
  if (at_ >= end) return 0;
  size_t k = std::min(n, end - at_);
  std::memcpy(buf, data_.data() + at_, k);
  at_ += k;
  return k;
}

int64_t artifactBound(const ProviderDef& p) {
  if (p.Limits.DecompressedBytes > 0) return p.Limits.DecompressedBytes;
  if (p.Limits.CompressedBytes > 0) return p.Limits.CompressedBytes;
  return kExecutableSourceBytes;
}

Result<ExtractOnce> extractOnce(const base::Context& ctx, std::string_view root, std::string_view rel,
                                std::string_view expected, std::string_view entry_id,
                                std::string_view representation) {
  ZAR_CHECK(ctx.Err());
  ExtractOnce out;
  out.Source = ZAR_TRY(readSource(ctx, root, rel));
  const std::string& rev = out.Source.Revision;
  if (!expected.empty() && expected != rev) {
    return Fail(ProblemErr(kProblemStaleSource, "source sha256 mismatch", expected));
  }
  out.Provider = MatchProviderForPreviews(rel, out.Source.Head, {});
  if (!out.Provider) return Fail(ProblemErr(kProblemParse, "unsupported executable format", rev));
  if (!out.Provider->Extract) return Fail(ProblemErr(kProblemParse, "extract not supported for provider", rev));
  ZAR_CHECK(ctx.Err());
  ProviderExtractRequest req{ctx,      std::string(root), std::string(rel),      out.Source.Abs,
                             out.Source.Size, rev,          std::string(entry_id), std::string(representation)};
  auto got = out.Provider->Extract(req);
  if (!got) return Fail(ProblemWithRevision(got.error(), rev));
  out.Result = std::move(*got);
  return out;
}

namespace {

std::string artifactName(std::string_view suggested, std::string_view entry_id, std::string_view mime) {
  return SafeFilename(suggested, fallbackBaseFromEntry(entry_id), mimeFallbackExt(mime));
}

// extractOnce within the provider's bound; the limit problem names the expected revision
// when name_expected, else the file's own.
Result<ExtractOnce> boundedExtract(const base::Context& ctx, std::string_view root, std::string_view rel,
                                   std::string_view expected, std::string_view entry_id,
                                   std::string_view representation, bool name_expected) {
  ExtractOnce x = ZAR_TRY(extractOnce(ctx, root, rel, expected, entry_id, representation));
  if (static_cast<int64_t>(x.Result.Data.size()) > artifactBound(*x.Provider)) {
    return Fail(ProblemErr(kProblemLimit, "extracted artifact exceeds limit",
                           name_expected ? std::string(expected) : x.Source.Revision));
  }
  return x;
}

}  // namespace

Result<Artifact> ArtifactFromPath(const base::Context& ctx, std::string_view root, PreviewSwitches previews,
                                  std::string_view salt, std::string_view rel, std::string_view expected,
                                  std::string_view entry_id, std::string_view representation) {
  (void)previews;
  (void)salt;
  ExtractOnce x = ZAR_TRY(boundedExtract(ctx, root, rel, expected, entry_id, representation, false));
  const int64_t bound = artifactBound(*x.Provider);
  Artifact a;
  a.MIME = x.Result.MIME;
  a.Filename = artifactName(x.Result.Filename, entry_id, x.Result.MIME);
  a.SourceRevision = x.Source.Revision;
  a.Size = static_cast<int64_t>(x.Result.Data.size());
  a.Body = std::make_shared<ArtifactReader>(std::move(x.Result.Data), bound + 1);
  return a;
}

Result<Extracted> ExtractToPath(const base::Context& ctx, std::string_view root, PreviewSwitches previews,
                                std::string_view salt, std::string_view rel, std::string_view expected,
                                std::string_view entry_id, std::string_view representation) {
  (void)previews;
  (void)salt;
  // Extraction names the revision the caller expected, artifacts the file's own.
  ExtractOnce x = ZAR_TRY(boundedExtract(ctx, root, rel, expected, entry_id, representation, true));
  std::string name = artifactName(x.Result.Filename, entry_id, x.Result.MIME);
  return Extracted{std::move(x.Result.MIME), std::move(name), std::move(x.Result.Data)};
}

Artifact ArtifactFromExtract(std::string_view revision, std::string_view entry_id, std::string_view mime,
                             std::string_view suggested, std::string data) {
  Artifact a;
  a.MIME = std::string(mime);
  a.Filename = artifactName(suggested, entry_id, mime);
  a.SourceRevision = std::string(revision);
  const int64_t limit = data.empty() ? kExecutableSourceBytes + 1 : static_cast<int64_t>(data.size()) + 1;
  a.Body = std::make_shared<ArtifactReader>(std::move(data), limit);
  return a;
}

}  // namespace zar::executable
