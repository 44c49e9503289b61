// Collection runs: one definition fetched source by source over the guarded fetcher,
// parsed, compared with what the last successful fetch of each source produced, and
// written into the project as snapshots, change logs and source state. Every run leaves
// a run record under ".zevarizov/zizozaz/runs", kept current while it goes on, and
// every origin it contacts joins the project's declared outbound services. A run works
// on the caller's thread from start to end; the engine keeps one run active at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "netfetch/fetch.h"
#include "zizozaz/definition.h"
#include "zizozaz/store.h"

namespace zar::zizozaz {

inline constexpr std::string_view kRunsDir = ".zevarizov/zizozaz/runs";
inline constexpr std::string_view kRunIndexPath = ".zevarizov/zizozaz/runs/index.json";
inline constexpr std::string_view kServicesPath = ".zevarizov/zizozaz/services.json";
inline constexpr std::string_view kServicesLockPath = ".zevarizov/zizozaz/services.lock";
inline constexpr size_t kMaxRuns = 100;
inline constexpr size_t kMaxServices = 1000;
inline constexpr std::string_view kRunPurpose = "user-authorized Zizozaz collection fetch";
inline constexpr std::string_view kSchedulePurpose = "operator-enabled Zizozaz schedule";

// One source of a run.
struct SourceResult {
  std::string ID;
  std::string Status;  // "complete", "unchanged", "failed" or "canceled"
  int HTTPStatus = 0;
  int Records = 0;
  int Added = 0;
  int Changed = 0;
  int Removed = 0;
  std::string Output;
  std::vector<std::string> Warnings;
  std::string Error;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &SourceResult::ID), json::Field("status", &SourceResult::Status),
                        json::Field("httpStatus", &SourceResult::HTTPStatus, json::OmitEmpty),
                        json::Field("records", &SourceResult::Records), json::Field("added", &SourceResult::Added),
                        json::Field("changed", &SourceResult::Changed), json::Field("removed", &SourceResult::Removed),
                        json::Field("output", &SourceResult::Output, json::OmitEmpty),
                        json::Field("warnings", &SourceResult::Warnings, json::OmitEmpty),
                        json::Field("error", &SourceResult::Error, json::OmitEmpty));
  }
};

// The run record.
struct RunResult {
  std::string ID;
  std::string Definition;
  std::string Collection;
  std::string Status;  // "queued", "running", "complete", "partial", "failed" or "canceled"
  std::string Phase;
  std::string CurrentSource;
  std::string StartedAt;
  std::string FinishedAt;
  int Completed = 0;
  int Total = 0;
  std::vector<SourceResult> Sources;
  std::string Error;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &RunResult::ID), json::Field("definition", &RunResult::Definition),
                        json::Field("collection", &RunResult::Collection), json::Field("status", &RunResult::Status),
                        json::Field("phase", &RunResult::Phase, json::OmitEmpty),
                        json::Field("currentSource", &RunResult::CurrentSource, json::OmitEmpty),
                        json::Field("startedAt", &RunResult::StartedAt),
                        json::Field("finishedAt", &RunResult::FinishedAt, json::OmitEmpty),
                        json::Field("completed", &RunResult::Completed), json::Field("total", &RunResult::Total),
                        json::Field("sources", &RunResult::Sources), json::Field("error", &RunResult::Error, json::OmitEmpty));
  }
};

// What a progress callback is handed; not stored.
struct RunProgress {
  std::string RunID;
  std::string Phase;  // "validation", "fetching", "extracting", "writing", then the final status
  std::string CurrentSource;
  int Completed = 0;
  int Total = 0;
  std::string UpdatedAt;
};

// One entry of the declared-service list.
struct ExternalService {
  std::string ID;  // "zizozaz-" and 16 hex digits of the origin's SHA-256
  std::string Origin;
  std::string Purpose;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &ExternalService::ID), json::Field("origin", &ExternalService::Origin),
                        json::Field("purpose", &ExternalService::Purpose));
  }
};

// A fetch of one source URL with the validators of the last answer.
class FetchDoer {
 public:
  virtual ~FetchDoer() = default;
  virtual std::pair<netfetch::FetchResult, Status> Get(const base::Context& ctx, std::string_view url,
                                                        const netfetch::Validators& v) const = 0;
};

// A fetcher that declares every origin (redirect targets included) before contacting
// it; an error from the callback refuses that origin.
class OriginAwareFetcher {
 public:
  virtual ~OriginAwareFetcher() = default;
  virtual std::pair<netfetch::FetchResult, Status> GetWithOrigin(const base::Context& ctx, std::string_view url,
                                                                  const netfetch::Validators& v,
                                                                  const netfetch::OriginFunc& on_origin) const = 0;
};

// The guarded public HTTPS fetcher behind both interfaces.
class GuardedFetcher : public FetchDoer, public OriginAwareFetcher {
 public:
  explicit GuardedFetcher(netfetch::Fetcher fetcher) : fetcher_(std::move(fetcher)) {}
  std::pair<netfetch::FetchResult, Status> Get(const base::Context& ctx, std::string_view url,
                                                const netfetch::Validators& v) const override {
    return fetcher_.Get(ctx, url, v);
  }
  std::pair<netfetch::FetchResult, Status> GetWithOrigin(const base::Context& ctx, std::string_view url,
                                                          const netfetch::Validators& v,
                                                          const netfetch::OriginFunc& on_origin) const override {
    return fetcher_.GetWithOrigin(ctx, url, v, on_origin);
  }

 private:
  netfetch::Fetcher fetcher_;
};

// What a caller may give a run beyond the definition's path.
struct RunOptions {
  // The definition already read; only checked against the path. None: read from the path.
  std::optional<zizozaz::Definition> Def;
  // Borrowed for the run. None: a guarded fetcher with a 30 s timeout.
  const FetchDoer* Fetcher = nullptr;
  std::function<void(const RunProgress&)> Progress;
  std::function<base::Time()> Clock;  // none: the system clock
  std::string RunID;                  // "": a new one from the start time
};

// The definition at the project path (extension ".zizozaz" in any case), decoded and
// checked against its own path.
Result<Definition> ReadDefinition(std::string_view root, std::string_view path);

// Runs the collection. The error is set only when the run could not start or its
// record could not be saved; a failing source is reported in the record.
std::pair<RunResult, Status> RunCollection(const base::Context& ctx, std::string_view root,
                                           std::string_view definition_path, const RunOptions& options = {});

// "20261027T020932.500000000Z-0f3a9c21d4e5b687": the UTC time with nine fraction
// digits and 16 random hex digits.
Result<std::string> GenerateRunID(const base::Time& t);
// 1 to 64 bytes of '-', '.', digits, 'T', 'Z' and 'a' to 'f'.
bool validRunID(std::string_view id);

// Writes the run's file and puts it at the head of the index, which keeps 100 runs.
Status RecordRun(std::string_view root, const RunResult& run);
// The run's record; the not-found error of ReadProjectFile when it has none.
Result<RunResult> ReadRunResult(std::string_view root, std::string_view id);
// The indexed runs, newest first; unreadable ones left out.
Result<std::vector<RunResult>> ListRunResults(std::string_view root);

// The project path of a source's state: the digest of the definition path and source id.
std::string stateKey(std::string_view definition_path, std::string_view source_id);
std::string statePath(std::string_view definition_path, std::string_view source_id);
// The digest of the collection name and the whole source definition.
Result<std::string> definitionFingerprint(std::string_view collection, const Source& source);

// Enters the URL's origin in the declared-service list, once. Serialised within the
// process and, through ".zevarizov/zizozaz/services.lock", with other processes.
Status RegisterOrigin(std::string_view root, std::string_view url, std::string_view purpose);
// The declared-service list as stored; empty when it cannot be read.
std::vector<ExternalService> DeclaredExternalServices(std::string_view root);

}  // namespace zar::zizozaz
