#include "executable/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/unicode.h"
#include "executable/inspect.h"
#include "executable/launch.h"
#include "files/index/errors.h"
#include "files/index/names.h"
#include "files/index/paths.h"

namespace zar::executable {

namespace {

uint32_t envelopeU32(std::string_view at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[static_cast<size_t>(i)]);
  return v;
}

bool blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

zar::Error envelopeMalformed(std::string_view reason) { return Errorf("%w: %s", ErrCheckpointMalformed, reason); }
zar::Error envelopeMismatch(std::string_view reason) { return Errorf("%w: %s", ErrCheckpointMismatch, reason); }

// The chunk a read asks for: small envelopes never cost the whole limit in memory.
constexpr size_t kReadChunk = 64 << 10;

}  // namespace

Result<CheckpointEnvelope> ParseCheckpointEnvelope(const CheckpointReader& r, int64_t limit) {
  if (limit <= 0) limit = kCheckpointEnvelopeBytes;
  const size_t cap = static_cast<size_t>(limit) + 1;
  std::string data;
  while (data.size() < cap) {
    const size_t at = data.size();
    const size_t want = std::min(kReadChunk, cap - at);
    // Grown by doubling, but never past the bound: a full envelope costs no more.
    if (data.capacity() < at + want) data.reserve(std::min(cap, std::max(2 * data.capacity(), at + want)));
    data.resize(at + want);
    size_t got = ZAR_TRY(r(data.data() + at, want));
    data.resize(at + got);
    if (got == 0) break;
  }
  if (data.size() > static_cast<size_t>(limit)) {
    return Fail(ProblemErr(kProblemLimit, "checkpoint exceeds envelope limit"));
  }
  return decodeCheckpointEnvelope(data);
}

Result<CheckpointEnvelope> decodeCheckpointEnvelope(std::string_view data) {
  if (data.size() < kCheckpointPrefixBytes) return Fail(envelopeMalformed("truncated"));
  if (data.substr(0, kCheckpointMagic.size()) != kCheckpointMagic) return Fail(envelopeMalformed("magic"));
  const uint64_t h = envelopeU32(data.substr(8, 4));
  const uint64_t p = envelopeU32(data.substr(12, 4));
  // 64-bit sums of two 32-bit lengths cannot overflow.
  if (h == 0 || data.size() != kCheckpointPrefixBytes + h + p) return Fail(envelopeMalformed("lengths"));
  std::string_view header = data.substr(kCheckpointPrefixBytes, h);
  std::string_view payload = data.substr(kCheckpointPrefixBytes + h);
  if (base::Crc32(header) != envelopeU32(data.substr(16, 4))) return Fail(envelopeMalformed("header checksum"));
  if (base::Crc32(payload) != envelopeU32(data.substr(20, 4))) return Fail(envelopeMalformed("payload checksum"));
  CheckpointEnvelope env;
  if (!json::Decode(header, env.Header)) return Fail(envelopeMalformed("header json"));
  ZAR_CHECK(validateCheckpointHeader(env.Header));
  env.Payload = std::string(payload);
  return env;
}

zar::Status validateCheckpointHeader(const CheckpointHeader& h) {
  if (h.Schema != kCheckpointSchema) return Fail(envelopeMalformed("schema"));
  if (blank(h.Provider.ID)) return Fail(envelopeMalformed("provider"));
  if (blank(h.Engine.ID) || blank(h.Engine.Build)) return Fail(envelopeMalformed("engine"));
  if (blank(h.Wrapper.Build)) return Fail(envelopeMalformed("wrapper"));
  if (h.Source.SHA256.size() != 64) return Fail(envelopeMalformed("source sha256"));
  if (blank(h.Recipe.Profile)) return Fail(envelopeMalformed("recipe profile"));
  return {};
}

Result<CheckpointEnvelope> ReadCheckpointFile(const std::string& abs) {
  base::Fd fd(::open(abs.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::OsErr("open", abs, errno));
  return ParseCheckpointEnvelope(
      [&](char* buf, size_t n) { return readFull(fd.Get(), buf, n, abs); },
      kCheckpointEnvelopeBytes);
}

Result<std::string> checkpointArtifactsRevision(std::string_view root, PreviewSwitches previews,
                                                std::string_view salt, const CheckpointHeader& h) {
  LaunchProfile p;
  p.Engine = h.Engine.ID;
  return currentArtifactsRevision(root, previews, salt, p);
}

zar::Status ValidateCheckpointAgainstContext(std::string_view root, PreviewSwitches previews, std::string_view salt,
                                             const CheckpointHeader& h, const CheckpointContext& c) {
  ZAR_CHECK(validateCheckpointHeader(h));
  if (!c.SourceSHA256.empty() && c.SourceSHA256 != h.Source.SHA256) return Fail(envelopeMismatch("source sha256"));
  if (!c.ProfileID.empty() && c.ProfileID != h.Recipe.Profile) return Fail(envelopeMismatch("profile"));
  if (!c.EntryID.empty() && c.EntryID != h.Recipe.EntryID) return Fail(envelopeMismatch("entry"));
  if (c.ArtifactsRevision.empty()) return {};
  std::string rev = ZAR_TRY(checkpointArtifactsRevision(root, previews, salt, h));
  if (!rev.empty() && rev != c.ArtifactsRevision) return Fail(envelopeMismatch("artifacts revision"));
  return {};
}

Result<CheckpointEnvelope> ReadCheckpointProject(const base::Context& ctx, std::string_view root,
                                                 PreviewSwitches previews, std::string_view salt,
                                                 const CheckpointContext& c) {
  ZAR_CHECK(ctx.Err());
  const std::string& rev = c.SourceSHA256;
  if (!previews.ExecutionEnabled) return Fail(ProblemErr(kProblemExecutionDisabled, "execution disabled", rev));
  const std::string rel = files::MustSlash(c.Path);
  if (rel.empty()) return Fail(ProblemErr(kProblemParse, "checkpoint path required", rev));
  const std::string abs = files::AbsFromRel(root, rel);
  if (!files::WithinVolume(root, abs)) return Fail(files::ErrPathEscapes);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(files::ErrNotFound);
    return Fail(base::OsErr("stat", abs, errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail(files::ErrIsDirectory);
  CheckpointEnvelope env = ZAR_TRY(ReadCheckpointFile(abs));
  zar::Status ok = ValidateCheckpointAgainstContext(root, previews, salt, env.Header, c);
  if (!ok) {
    const zar::Error& err = ok.error();
    if (err.Is(ErrCheckpointMalformed)) return Fail(ProblemErr(kProblemParse, err.Message(), rev));
    if (err.Is(ErrCheckpointMismatch)) return Fail(ProblemErr(kProblemStaleArtifacts, err.Message(), rev));
    return Fail(err);
  }
  return env;
}

zar::Status StoreCheckpointProject(const base::Context& ctx, std::string_view root, std::string_view rel,
                                   PreviewSwitches previews, const CheckpointStoreRequest& req) {
  ZAR_CHECK(ctx.Err());
  const std::string& rev = req.SourceSHA256;
  if (!previews.ExecutionEnabled) return Fail(ProblemErr(kProblemExecutionDisabled, "execution disabled", rev));
  auto env = decodeCheckpointEnvelope(req.Envelope);
  if (!env) {
    if (env.error().Is(ErrCheckpointMalformed)) return Fail(ProblemErr(kProblemParse, env.error().Message(), rev));
    return Fail(env.error());
  }
  const CheckpointContext c{"", req.SourceSHA256, req.ProfileID, req.EntryID, req.ArtifactsRevision};
  zar::Status ok = ValidateCheckpointAgainstContext(root, previews, req.ArtifactsSalt, env->Header, c);
  if (!ok) {
    const zar::Error& err = ok.error();
    const std::string_view code = err.Is(ErrCheckpointMismatch) ? kProblemStaleArtifacts : kProblemParse;
    return Fail(ProblemErr(code, err.Message(), rev));
  }
  const std::string dest = files::MustSlash(rel);
  if (dest.empty()) return Fail(ProblemErr(kProblemParse, "checkpoint destination required", rev));
  const std::string abs = ZAR_TRY(files::WritablePath(root, dest));

  // Exclusive creation is the one point where two stores to one name meet: exactly one
  // makes the file, and none ever replaces a checkpoint.
  base::Fd fd(::open(abs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    if (errno == EEXIST) return Fail(Errorf("%w: %s", files::ErrDestinationExists, dest));
    return Fail(base::OsErr("open", abs, errno));
  }
  std::string_view left = req.Envelope;
  while (!left.empty()) {
    ssize_t n = ::write(fd.Get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      fd.Reset();
      ::unlink(abs.c_str());
      return Fail(base::OsErr("write", abs, code));
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd.Release()) != 0) return Fail(base::OsErr("close", abs, errno));
  return {};
}

}  // namespace zar::executable
