// Staging: an uploaded package archive kept in a private stage folder of the project
// (.zevarizov/plugins/staging/stg-<32 hex>/, holding archive.vizediraz and meta.json)
// after the contract's archive, tree and guest-import checks, for 24 hours under an
// unguessable token. Nothing here touches the registry. Staging calls of one project are
// serialised by the staging lock (a file lock, so also across processes) from the sweep
// to the final meta.json write; lookups take no lock. The functions take the current
// time so expiry can be tested at its boundary; all are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "plugins/lifecycle/inspect.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins {

inline constexpr int64_t kMaxStageArchiveBytes = 67108864;
inline constexpr int kMaxStages = 24;
inline constexpr base::Duration kStageLifetime = std::chrono::hours(24);
inline constexpr int kStageTokenAttempts = 8;
inline constexpr std::string_view kStageArchiveFile = "archive.vizediraz";
inline constexpr std::string_view kStageMetaFile = "meta.json";
inline constexpr std::string_view kStageTreeFolder = "tree";
inline constexpr std::string_view kStageStateVerified = "verified";

struct Stage {
  std::string Token;
  std::string State;
  std::string ArchiveDigest;
  std::string ContentDigest;
  base::Time ExpiresAt;
  InspectReport Report;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("token", &Stage::Token), json::Field("state", &Stage::State),
                        json::Field("archive_digest", &Stage::ArchiveDigest),
                        json::Field("content_digest", &Stage::ContentDigest),
                        json::Field("expires_at", &Stage::ExpiresAt), json::Field("report", &Stage::Report));
  }
};

// Reads up to n bytes of an upload into buf; 0 at its end. An empty function is no reader.
using StageReader = std::function<Result<size_t>(char* buf, size_t n)>;
// Reloads the project's trust store (into the host, for a Host caller) and gives a copy.
using TrustStoreLoader = std::function<Result<TrustStoreFile>()>;

// root/.zevarizov/plugins/staging.
std::string StagingDir(const std::string& root);
// The folder of the stage named token (tested or not) below root's staging folder.
std::string stageFolder(const std::string& root, std::string_view token);
// The lock file staging calls hold: root/.zevarizov/plugins/staging.lock.
std::string stagingLockPath(const std::string& root);

// 16 to 128 bytes of ASCII letters, digits, '.', '_' and '-'.
bool validStageToken(std::string_view token);
// "stg-" and 32 lowercase hex digits of fresh randomness.
Result<std::string> newStageToken();

// Whether target lies in base (lexically; base itself counts).
bool pathUnder(std::string_view base, std::string_view target);
// err unchanged when it is a PackageIssue, else a PackageIssue of code with its text.
Error asPackageIssue(const Error& err, std::string_view code);
// The Status form: no error stays no error.
Status asPackageIssue(Status st, std::string_view code);

// Stages one archive read from reader: the trust store reloaded, the sweep, the limit, a
// new stage folder, the archive, its checks, the report and meta.json. Any failure after
// the stage folder exists removes it.
Result<Stage> stageArchive(const std::string& root, const StageReader& reader, const TrustStoreLoader& load_trust,
                           base::Time now);

// The stored stage of token when it has not expired at now. An expired stage is removed
// and answered "plugin.stage_expired"; a malformed token or a missing meta.json
// "plugin.stage_not_found" "unknown stage token".
Result<Stage> inspectStage(const std::string& root, std::string_view token, base::Time now);

// The stage's signatures and release trust evaluated afresh against the reloaded trust
// store; every other member, expires_at included, stays as stored, and a failure leaves
// meta.json as it was. The caller holds the host lock.
Result<Stage> refreshStageInspect(const std::string& root, std::string_view token,
                                  const TrustStoreLoader& load_trust, base::Time now);

// Removes every sub-folder of the staging folder whose meta.json cannot be read or has
// expired at now; files are left alone and failures ignored.
void sweepExpiredStages(const std::string& root, base::Time now);
// "plugin.limit_exceeded" while kMaxStages or more sub-folders exist.
Status enforceStageLimit(const std::string& root);

Result<Stage> readStageMeta(const std::string& stage_dir);
Status writeStageMeta(const std::string& stage_dir, const Stage& stage);

}  // namespace zar::plugins
