#include "executable/launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/fd.h"
#include "base/hash.h"
#include "base/oserror.h"
#include "base/unicode.h"
#include "executable/provider_testpreview.h"

namespace zar::executable {

namespace {

constexpr std::string_view kTestSentinel = "ZAR-TEST-PREVIEW-ROM\n";

std::function<void()>& launchReadHook() {
  static std::function<void()> hook;
  return hook;
}

bool knownOpaqueEngine(std::string_view engine) {
  return engine == "opaque-wasm" || engine == "test-launch" || engine == "operator-player" ||
         engine == "package-runtime";
}

// The checks both entry points make before anything is read.
zar::Status refuseEarly(const base::Context& ctx, PreviewSwitches previews, const LaunchRequest& req) {
  ZAR_CHECK(ctx.Err());
  if (!previews.ExecutionEnabled) {
    return Fail(ProblemErr(kProblemExecutionDisabled, "execution disabled", req.SourceRevision));
  }
  if (base::TrimUnicodeSpace(req.ProfileID).empty()) {
    return Fail(ProblemErr(kProblemParse, "profile id required", req.SourceRevision));
  }
  return {};
}

// metadata.occupancy.maxSourceBytes, 0 when absent or not an integer.
int64_t occupancyMaxSourceBytes(const json::Raw& metadata) {
  if (metadata.Empty()) return 0;
  auto v = json::Parse(metadata.Text());
  if (!v || !v->IsObject()) return 0;
  const json::Value* occ = nullptr;
  for (const auto& [name, member] : v->Members()) {
    if (base::EqualFold(name, "occupancy")) occ = &member;
  }
  if (!occ || !occ->IsObject()) return 0;
  const json::Value* max = nullptr;
  for (const auto& [name, member] : occ->Members()) {
    if (base::EqualFold(name, "maxSourceBytes")) max = &member;
  }
  if (!max) return 0;
  return max->AsInt64().value_or(0);
}

// Reads the file at path again and compares it with the bytes held: "source size
// changed" or "source sha256 mismatch" when it is no longer exactly those bytes. Equal
// bytes are what equal digests stand for, so comparing needs no second hash, and the
// second read passes through a small buffer rather than a second copy of the file.
zar::Status compareWithFile(const std::string& path, int64_t size, std::string_view held, bool whole,
                            std::string_view source_revision) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::OsErr("open", path, errno));
  ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  constexpr size_t kPiece = 256 << 10;
  std::string buf(kPiece, '\0');
  const auto expect = static_cast<size_t>(size);
  size_t at = 0;
  bool same = whole && held.size() == expect;
  // One byte past the size seen shows a file that grew, without reading all it became.
  while (at <= expect) {
    const size_t want = std::min(kPiece, expect + 1 - at);
    size_t n = ZAR_TRY(readFull(fd.Get(), buf.data(), want, path));
    if (n == 0) break;
    if (same && (at + n > held.size() || std::memcmp(buf.data(), held.data() + at, n) != 0)) same = false;
    at += n;
  }
  std::fill(buf.begin(), buf.end(), '\0');
  if (at != expect) return Fail(ProblemErr(kProblemStaleSource, "source size changed", source_revision));
  if (!same) return Fail(ProblemErr(kProblemStaleSource, "source sha256 mismatch", source_revision));
  return {};
}

}  // namespace

void setLaunchReadHookForTest(std::function<void()> hook) { launchReadHook() = std::move(hook); }

Result<LaunchSource> readSourceForLaunch(const base::Context& ctx, std::string_view root, std::string_view rel,
                                         std::string_view source_revision, int64_t max_source_bytes) {
  int64_t limit = 0;
  // The first read keeps the content when it fits the launch limit, so the hash of the
  // source reader and the bytes launched come from one pass over the file.
  KeptSource kept = ZAR_TRY(readSourceKeeping(ctx, root, rel, [&](const InspectSource& f) {
    if (const ProviderDef* p = MatchProviderForPreviews(rel, f.Head, {})) {
      limit = p->Limits.CompressedBytes > 0 ? p->Limits.CompressedBytes : p->Limits.DecompressedBytes;
    }
    if (max_source_bytes > 0 && (limit <= 0 || limit > max_source_bytes)) limit = max_source_bytes;
    if (limit <= 0) limit = kExecutableSourceBytes;
    return limit;
  }));
  LaunchSource src{std::move(kept.Facts), std::move(kept.Bytes)};
  const InspectSource& f = src.Facts;
  if (!source_revision.empty() && source_revision != f.Revision) {
    wipeBytes(src.Bytes);
    return Fail(ProblemErr(kProblemStaleSource, "source sha256 mismatch", source_revision));
  }
  if (f.Size > limit) return Fail(ProblemErr(kProblemLimit, "source exceeds launch limit", f.Revision));
  if (launchReadHook()) launchReadHook()();
  // The whole file is read a second time: a file that changed since it was hashed, or
  // while it was, differs from the bytes held.
  if (auto same = compareWithFile(f.Abs, f.Size, src.Bytes, kept.Whole, source_revision); !same) {
    wipeBytes(src.Bytes);
    return Fail(same.error());
  }
  return src;
}

zar::Status validateLaunchEntry(std::string_view raw_entry, std::string_view source_revision, const Manifest& m,
                                const LaunchProfile& p) {
  std::string_view entry = base::TrimUnicodeSpace(raw_entry);
  if (entry.empty()) {
    if (p.Input == "entry") return Fail(ProblemErr(kProblemParse, "entry id required for profile", source_revision));
    return {};
  }
  if (p.Input == "source") {
    return Fail(ProblemErr(kProblemParse, "entry id not allowed for source-input profile", source_revision));
  }
  auto it = std::find_if(m.Entries.begin(), m.Entries.end(), [&](const Entry& e) { return e.ID == entry; });
  if (it == m.Entries.end()) return Fail(ProblemErr(kProblemParse, "unknown entry id", source_revision));
  for (const Action& a : it->Actions) {
    if (a.ID == "run" && std::find(a.Profiles.begin(), a.Profiles.end(), p.ID) != a.Profiles.end()) return {};
  }
  return Fail(ProblemErr(kProblemParse, "entry does not support profile", source_revision));
}

Result<std::string> currentArtifactsRevision(std::string_view artifact_root, PreviewSwitches previews,
                                             std::string_view salt, const LaunchProfile& p) {
  (void)artifact_root;
  (void)previews;
  (void)salt;
  const bool blank = base::TrimUnicodeSpace(p.ArtifactsRevision).empty();
  if (!blank) return p.ArtifactsRevision;
  if (knownOpaqueEngine(p.Engine)) return "opaque:" + p.Engine;
  return Fail(ProblemErr(kProblemParse, "profile has no artifacts revision"));
}

std::pair<bool, std::vector<std::string>> profileLaunchBlocked(const LaunchProfile& p) {
  for (const std::string& tok : p.Missing) {
    if (tok.starts_with("rom:") || tok.starts_with("player:") || tok.starts_with("runtime:")) return {true, p.Missing};
  }
  if (!p.Available && !p.Missing.empty()) return {true, p.Missing};
  return {false, {}};
}

Result<LaunchBundle> prepareLaunchFromManifest(const base::Context& ctx, std::string_view root,
                                               std::string_view project_root, PreviewSwitches previews,
                                               const LaunchRequest& req, const Manifest& m, const InspectSource& facts,
                                               std::string bytes) {
  (void)ctx;
  const std::string profile_id(base::TrimUnicodeSpace(req.ProfileID));
  const std::string& rev = req.SourceRevision;
  auto it = std::find_if(m.LaunchProfiles.begin(), m.LaunchProfiles.end(),
                         [&](const LaunchProfile& p) { return p.ID == profile_id; });
  if (it == m.LaunchProfiles.end()) return Fail(ProblemErr(kProblemParse, "unknown launch profile", rev));
  const LaunchProfile& p = *it;
  ZAR_CHECK(validateLaunchEntry(req.EntryID, rev, m, p));
  const std::string_view artifact_root = base::TrimUnicodeSpace(project_root).empty() ? root : project_root;
  std::string artifacts = ZAR_TRY(currentArtifactsRevision(artifact_root, previews, req.ArtifactsSalt, p));
  if (!req.ArtifactsRevision.empty() && req.ArtifactsRevision != artifacts) {
    return Fail(ProblemErr(kProblemStaleArtifacts, "artifacts revision mismatch", rev));
  }

  LaunchBundle b;
  if (p.Engine == "test-launch") {
    if (m.Provider.ID != kTestPreviewID) return Fail(ProblemErr(kProblemParse, "unknown launch profile", rev));
    b.Roles.push_back({"test-sentinel", static_cast<int64_t>(kTestSentinel.size()), base::Sha256Hex(kTestSentinel),
                       std::string(kTestSentinel)});
  } else {
    if (p.Engine == "operator-player" || p.Engine == "package-runtime") {
      if (!p.Available || !p.Missing.empty()) return Fail(Error::Of(ProfileUnavailable{profile_id, p.Missing, rev}));
    } else if (p.Engine != "opaque-wasm") {
      auto [blocked, missing] = profileLaunchBlocked(p);
      if (blocked) return Fail(Error::Of(ProfileUnavailable{profile_id, std::move(missing), rev}));
    }
    b.EntryID = std::string(base::TrimUnicodeSpace(req.EntryID));
  }
  b.Provider = m.Provider.ID;
  b.Engine = p.Engine;
  b.Profile = p.ID;
  b.Input = p.Input;
  b.SourceSHA256 = facts.Revision;
  b.ArtifactsRevision = std::move(artifacts);
  b.Source = std::move(bytes);
  return b;
}

namespace {

// Runs the core and wipes the source when it refuses.
Result<LaunchBundle> finishLaunch(const base::Context& ctx, std::string_view root, std::string_view project_root,
                                  PreviewSwitches previews, const LaunchRequest& req, const Manifest& m,
                                  LaunchSource src) {
  std::string bytes = std::move(src.Bytes);
  auto b = prepareLaunchFromManifest(ctx, root, project_root, previews, req, m, src.Facts, std::string());
  if (!b) {
    wipeBytes(bytes);
    return b;
  }
  b->Source = std::move(bytes);
  return b;
}

}  // namespace

Result<LaunchBundle> PrepareLaunchProject(const base::Context& ctx, std::string_view root,
                                          std::string_view project_root, PreviewSwitches previews,
                                          const LaunchRequest& req) {
  ZAR_CHECK(refuseEarly(ctx, previews, req));
  LaunchSource src = ZAR_TRY(readSourceForLaunch(ctx, root, req.Rel, req.SourceRevision, 0));
  // The built-in inspection describes the very bytes just read and checked twice,
  // rather than a third read of a file that may have changed since.
  auto m = [&]() -> Result<Manifest> {
    ZAR_CHECK(ctx.Err());
    return inspectSourceProject(ctx, root, project_root, req.Rel, previews, req.ArtifactsSalt, src.Facts);
  }();
  if (!m) {
    wipeBytes(src.Bytes);
    return Fail(m.error());
  }
  return finishLaunch(ctx, root, project_root, previews, req, *m, std::move(src));
}

Result<LaunchBundle> PrepareLaunchFromManifestProject(const base::Context& ctx, std::string_view root,
                                                      std::string_view project_root, PreviewSwitches previews,
                                                      const LaunchRequest& req, const Manifest& m) {
  ZAR_CHECK(refuseEarly(ctx, previews, req));
  LaunchSource src =
      ZAR_TRY(readSourceForLaunch(ctx, root, req.Rel, req.SourceRevision, occupancyMaxSourceBytes(m.Metadata)));
  return finishLaunch(ctx, root, project_root, previews, req, m, std::move(src));
}

}  // namespace zar::executable
