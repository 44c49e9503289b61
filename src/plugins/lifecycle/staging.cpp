#include "plugins/lifecycle/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/filelock.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "plugincontract/archive/archive.h"
#include "plugincontract/problem/problem.h"
#include "plugincontract/schema/registry.h"
#include "plugincontract/tree/tree.h"
#include "plugins/lifecycle/extract.h"

namespace zar::plugins {
namespace {

using plugincontract::FailIssue;
using plugincontract::PackageIssue;

// A stage's meta.json carries the report, whose licence texts come from the tree; the
// archive limits bound the tree at 256 MiB, and JSON escaping of ordinary text adds
// little, so twice that is a bound no stage written here reaches.
constexpr size_t kMaxStageMetaBytes = size_t{512} << 20;

std::string stagingStateDir(const std::string& root) { return base::Join(root, ".zevarizov", "plugins"); }

bool stagingSubFolder(const std::string& parent, const base::DirEntry& entry) {
  if (entry.type != base::FileType::Unknown) return entry.IsDir();
  auto info = base::Lstat(base::Join(parent, entry.name));
  return info && info->IsDir();
}

// The upload copied into archive.vizediraz of stage_dir (created exclusively) and hashed
// in the same pass; at most one byte past the limit is read.
Result<std::string> writeStageArchive(const std::string& stage_dir, const StageReader& reader) {
  const std::string path = base::Join(stage_dir, kStageArchiveFile);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::OsErr("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  base::Sha256 hash;
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  const int64_t limit = kMaxStageArchiveBytes + 1;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - total, static_cast<int64_t>(buf.size())));
    size_t got = ZAR_TRY(reader(buf.data(), want));
    if (got == 0) break;
    got = std::min(got, want);
    hash.Update(std::string_view(buf.data(), got));
    for (size_t off = 0; off < got;) {
      ssize_t n = ::write(fd, buf.data() + off, got - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(base::OsErr("write", path, errno));
      }
      off += static_cast<size_t>(n);
    }
    total += static_cast<int64_t>(got);
  }
  if (total > kMaxStageArchiveBytes) {
    return FailIssue("plugin.archive_too_large",
                     Sprintf("compressed size %d exceeds %d", total, kMaxStageArchiveBytes));
  }
  if (total == 0) return FailIssue("plugin.bad_archive", "empty archive");
  if (::fsync(fd) != 0) return Fail(base::OsErr("fsync", path, errno));
  return "sha256:" + hash.FinalHex();
}

// A new stage folder under a fresh token; an existing name draws again.
Result<std::string> createStageDir(const std::string& staging) {
  for (int attempt = 0; attempt < kStageTokenAttempts; ++attempt) {
    std::string token = ZAR_TRY(newStageToken());
    const std::string dir = base::Join(staging, token);
    if (::mkdir(dir.c_str(), 0700) == 0) return token;
    if (errno != EEXIST) return Fail(base::OsErr("mkdir", dir, errno));
  }
  return FailIssue("plugin.internal", "could not allocate stage token");
}

// Steps 7 to 17 of staging inside the new stage folder.
Result<Stage> fillNewStage(const std::string& stage_dir, const std::string& token, const StageReader& reader,
                        const TrustStoreFile& store, base::Time now) {
  const std::string archive_digest = ZAR_TRY(writeStageArchive(stage_dir, reader));
  const std::string archive = base::Join(stage_dir, kStageArchiveFile);

  auto issues = plugincontract::ScanPackageZIP(archive);
  if (!issues) return FailIssue("plugin.bad_archive", issues.error().Message());
  if (!issues->empty()) return Fail(Error::Of(issues->front()));

  const std::string tree = base::Join(stage_dir, kStageTreeFolder);
  ZAR_CHECK(extractStagedTree(archive, tree));
  const std::string schema_root = ZAR_TRY(plugincontract::schema::SourceRoot());
  ZAR_CHECK(asPackageIssue(plugincontract::tree::ValidatePackageTree(schema_root, tree), "plugin.manifest_invalid"));
  ZAR_CHECK(rejectForbiddenWASMImports(tree));

  auto inventory = base::ReadFileLimited(base::Join(tree, plugincontract::kInventoryMember),
                                         static_cast<size_t>(plugincontract::kMaxMemberBytes));
  if (!inventory) return FailIssue("plugin.inventory_invalid", inventory.error().Message());
  const std::string content_digest = plugincontract::InventoryContentDigest(*inventory);

  Stage stage;
  stage.Report = ZAR_TRY(buildInspectReport(tree, archive_digest, content_digest, store));
  stage.Report.IconPath = "/api/v1/plugins/stages/" + token + "/icon";
  stage.Token = token;
  stage.State = std::string(kStageStateVerified);
  stage.ArchiveDigest = archive_digest;
  stage.ContentDigest = content_digest;
  stage.ExpiresAt = now.Add(kStageLifetime);
  ZAR_CHECK(writeStageMeta(stage_dir, stage));
  ZAR_CHECK(base::RemoveAll(tree));
  return stage;
}

// Steps 2 to 3 of the lookup: the stored stage, or its absence or expiry.
Result<Stage> lookupStoredStage(const std::string& root, std::string_view token, base::Time now) {
  if (!validStageToken(token)) return FailIssue("plugin.stage_not_found", "unknown stage token");
  const std::string dir = stageFolder(root, token);
  auto stage = readStageMeta(dir);
  if (!stage) {
    if (stage.error().Is(base::ErrNotExist)) return FailIssue("plugin.stage_not_found", "unknown stage token");
    return stage;
  }
  // Valid up to and including the instant expires_at.
  if (now > stage->ExpiresAt) {
    (void)base::RemoveAll(dir);
    return FailIssue("plugin.stage_expired", "stage token expired");
  }
  return stage;
}

}  // namespace

std::string StagingDir(const std::string& root) { return base::Join(stagingStateDir(root), "staging"); }

std::string stageFolder(const std::string& root, std::string_view token) {
  return base::Join(StagingDir(root), token);
}

std::string stagingLockPath(const std::string& root) { return base::Join(stagingStateDir(root), "staging.lock"); }

bool validStageToken(std::string_view token) {
  if (token.size() < 16 || token.size() > 128) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

Result<std::string> newStageToken() {
  std::string hex = ZAR_TRY(base::RandomHex(32));
  return "stg-" + hex;
}

bool pathUnder(std::string_view base, std::string_view target) {
  auto rel = base::Rel(base, target);
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../");
}

Error asPackageIssue(const Error& err, std::string_view code) {
  if (err.As<PackageIssue>() != nullptr || err.As<plugincontract::HostFault>() != nullptr) return err;
  return plugincontract::IssueError(std::string(code), err.Message());
}

Status asPackageIssue(Status st, std::string_view code) {
  if (st) return st;
  return Fail(asPackageIssue(st.error(), code));
}

Result<Stage> readStageMeta(const std::string& stage_dir) {
  std::string text = ZAR_TRY(base::ReadFileLimited(base::Join(stage_dir, kStageMetaFile), kMaxStageMetaBytes));
  Stage stage;
  ZAR_CHECK(json::Decode(text, stage));
  return stage;
}

Status writeStageMeta(const std::string& stage_dir, const Stage& stage) {
  std::string text = ZAR_TRY(json::EncodeIndentedLine(stage));
  return base::WriteFileAtomic(base::Join(stage_dir, kStageMetaFile), text, 0600);
}

void sweepExpiredStages(const std::string& root, base::Time now) {
  const std::string staging = StagingDir(root);
  auto entries = base::ReadDir(staging);
  if (!entries) return;
  for (const base::DirEntry& entry : *entries) {
    if (!stagingSubFolder(staging, entry)) continue;
    const std::string dir = base::Join(staging, entry.name);
    auto stage = readStageMeta(dir);
    if (!stage || now > stage->ExpiresAt) (void)base::RemoveAll(dir);
  }
}

Status enforceStageLimit(const std::string& root) {
  const std::string staging = StagingDir(root);
  auto entries = base::ReadDir(staging);
  if (!entries) {
    if (entries.error().Is(base::ErrNotExist)) return {};
    return Fail(entries.error());
  }
  const auto folders = std::count_if(entries->begin(), entries->end(),
                                     [&](const base::DirEntry& e) { return stagingSubFolder(staging, e); });
  if (folders >= kMaxStages) {
    return FailIssue("plugin.limit_exceeded", Sprintf("at most %d staged packages per project", kMaxStages));
  }
  return {};
}

Result<Stage> stageArchive(const std::string& root, const StageReader& reader, const TrustStoreLoader& load_trust,
                           base::Time now) {
  if (!reader) return FailIssue("plugin.bad_archive", "empty stage body");
  const TrustStoreFile store = ZAR_TRY(load_trust());
  // One staging call at a time per project, across processes too: without it two calls
  // could both pass the limit, and one's sweep could take the other's folder before its
  // meta.json exists.
  ZAR_CHECK(base::MkdirAll(stagingStateDir(root), 0755));
  base::FileLock lock = ZAR_TRY(base::FileLock::Acquire(stagingLockPath(root)));
  sweepExpiredStages(root, now);
  ZAR_CHECK(enforceStageLimit(root));
  const std::string staging = StagingDir(root);
  ZAR_CHECK(base::MkdirAll(staging, 0700));
  const std::string token = ZAR_TRY(createStageDir(staging));
  const std::string dir = base::Join(staging, token);
  auto stage = fillNewStage(dir, token, reader, store, now);
  if (!stage) (void)base::RemoveAll(dir);
  return stage;
}

Result<Stage> inspectStage(const std::string& root, std::string_view token, base::Time now) {
  return lookupStoredStage(root, token, now);
}

Result<Stage> refreshStageInspect(const std::string& root, std::string_view token,
                                  const TrustStoreLoader& load_trust, base::Time now) {
  Stage stage = ZAR_TRY(lookupStoredStage(root, token, now));
  const TrustStoreFile store = ZAR_TRY(load_trust());
  const std::string dir = stageFolder(root, token);
  const std::string tree = base::Join(dir, kStageTreeFolder);
  ZAR_CHECK(base::RemoveAll(tree));
  Status extracted = extractStagedTree(base::Join(dir, kStageArchiveFile), tree);
  auto fresh = extracted ? buildInspectReport(tree, stage.ArchiveDigest, stage.ContentDigest, store)
                         : Result<InspectReport>(std::unexpected(extracted.error()));
  (void)base::RemoveAll(tree);
  if (!fresh) return std::unexpected(fresh.error());
  stage.Report.Signatures = std::move(fresh->Signatures);
  stage.Report.ReleaseTrust = std::move(fresh->ReleaseTrust);
  ZAR_CHECK(writeStageMeta(dir, stage));
  return stage;
}

}  // namespace zar::plugins
