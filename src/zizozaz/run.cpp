#include "zizozaz/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/filelock.h"
#include "base/fsutil.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/oserror.h"
#include "base/pathutil.h"
#include "net/client.h"
#include "zizozaz/parse.h"

namespace zar::zizozaz {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxRunFileBytes = 1 << 20;

// The members a source's fingerprint is taken over.
struct FingerprintDoc {
  std::string Collection;
  zizozaz::Source Source;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("collection", &FingerprintDoc::Collection),
                        json::Field("source", &FingerprintDoc::Source));
  }
};

std::string runFilePath(std::string_view id) { return std::string(kRunsDir) + "/" + std::string(id) + ".json"; }

Status writeRunFile(std::string_view root, const RunResult& run) {
  if (!validRunID(run.ID)) return Fail("invalid run ID");
  const std::string text = ZAR_TRY(json::Encode(run));
  return WriteProjectFile(root, runFilePath(run.ID), {}, text);
}

Result<std::vector<std::string>> readRunIndex(std::string_view root) {
  auto data = ReadProjectFile(root, kRunIndexPath, kMaxRunFileBytes);
  if (!data) {
    if (data.error().Is(base::ErrNotExist)) return std::vector<std::string>{};
    return Fail(data.error());
  }
  std::vector<std::string> ids;
  ZAR_CHECK(json::Decode(*data, ids));
  return ids;
}

Result<std::vector<ExternalService>> readServices(std::string_view root) {
  auto data = ReadProjectFile(root, kServicesPath, kMaxRunFileBytes);
  if (!data) {
    if (data.error().Is(base::ErrNotExist)) return std::vector<ExternalService>{};
    return Fail(data.error());
  }
  std::vector<ExternalService> services;
  if (auto st = json::Decode(*data, services); !st) {
    return Fail(Errorf("read declared Zizozaz services: %w", st.error()));
  }
  return services;
}

// The in-process half of the declared-service lock; the lock file is the other.
std::mutex& servicesMu() {
  static std::mutex mu;
  return mu;
}

std::string errorText(const base::Context& ctx) {
  auto err = ctx.Err();
  return err ? std::string() : err.error().Message();
}

// One source of a run: the fetch, the comparison and the files, with the state advanced
// only once everything the source writes is in place.
class SourceStep {
 public:
  SourceStep(const base::Context& ctx, std::string_view root, std::string_view definition_path,
             const Definition& def, const FetchDoer& fetcher, const std::function<base::Time()>& clock,
             const std::function<void(std::string_view phase)>& report)
      : ctx_(ctx), root_(root), definition_path_(definition_path), def_(def), fetcher_(fetcher), clock_(clock),
        report_(report) {}

  std::pair<SourceResult, Status> Run(const Source& source) {
    SourceResult result;
    result.ID = source.ID;
    result.Status = "failed";
    result.Output = source.Output.Path;
    Status st = step(source, result);
    return {std::move(result), std::move(st)};
  }

 private:
  static Status fail(SourceResult& result, std::string message) {
    result.Error = message;
    return Fail(std::move(message));
  }
  Status canceled(SourceResult& result, std::string message) {
    result.Status = "canceled";
    return fail(result, std::move(message));
  }
  std::string now() const { return base::FormatRfc3339Nano(clock_()); }

  Status step(const Source& source, SourceResult& result) {
    const std::string state_path = statePath(definition_path_, source.ID);
    auto read = ReadSourceState(root_, state_path);
    if (!read) return fail(result, Sprintf("read source state: %v", read.error()));
    SourceState state = std::move(*read);

    auto fingerprint = definitionFingerprint(def_.Name, source);
    if (!fingerprint) return fail(result, Sprintf("fingerprint source definition: %v", fingerprint.error()));
    if (*fingerprint != state.DefinitionFingerprint) {
      // A changed definition may point anywhere: fetch afresh and rewrite the snapshot,
      // but keep the record digests so the change log holds only real changes.
      state.DefinitionFingerprint = *fingerprint;
      state.Validators = {};
      state.LastSuccess.clear();
      if (auto st = WriteSourceState(root_, state_path, state); !st) {
        return fail(result, Sprintf("invalidate source state: %v", st.error()));
      }
    }

    if (auto st = RegisterOrigin(root_, source.URL, kRunPurpose); !st) {
      return fail(result, Sprintf("record declared service: %v", st.error()));
    }

    std::pair<netfetch::FetchResult, Status> fetched;
    if (auto* aware = dynamic_cast<const OriginAwareFetcher*>(&fetcher_)) {
      fetched = aware->GetWithOrigin(ctx_, source.URL, state.Validators,
                                     [&](std::string_view origin) { return RegisterOrigin(root_, origin, kRunPurpose); });
    } else {
      fetched = fetcher_.Get(ctx_, source.URL, state.Validators);
    }
    auto& [response, got] = fetched;
    if (!got) {
      if (ctx_.Done()) return canceled(result, "run canceled");
      return fail(result, got.error().Message());
    }
    result.HTTPStatus = response.Status;

    if (response.Status == 304) {
      if (state.LastSuccess.empty()) return fail(result, "source returned 304 without a previous successful snapshot");
      state.LastSuccess = now();
      if (!response.Validators.ETag.empty()) state.Validators.ETag = response.Validators.ETag;
      if (!response.Validators.LastModified.empty()) state.Validators.LastModified = response.Validators.LastModified;
      if (auto st = WriteSourceState(root_, state_path, state); !st) {
        return fail(result, Sprintf("save source state: %v", st.error()));
      }
      result.Status = "unchanged";
      result.Records = static_cast<int>(state.Records.size());
      return {};
    }

    if (ctx_.Done()) return canceled(result, errorText(ctx_));
    report_("extracting");
    std::optional<net::URL> base;
    if (!response.FinalURL.Scheme.empty() || !response.FinalURL.Host.empty()) {
      base = response.FinalURL;
    } else if (auto u = net::ParseURL(source.URL)) {
      base = *u;
    }
    auto parsed = Parse(base, response.Body, source);
    // A cancel that came during the parse wins over what the parse found.
    if (ctx_.Done()) return canceled(result, errorText(ctx_));
    if (!parsed) return fail(result, parsed.error().Message());
    result.Warnings = parsed->Warnings;
    result.Records = static_cast<int>(parsed->Records.size());
    auto [changes, current] = Compare(source.ID, state.Records, parsed->Records, clock_());
    for (const Change& c : changes) {
      if (c.Kind == "added") ++result.Added;
      if (c.Kind == "changed") ++result.Changed;
      if (c.Kind == "removed") ++result.Removed;
    }
    const std::string digest = base::Sha256Hex(response.Body);

    const bool changed = !changes.empty() || state.LastSuccess.empty();
    if (changed) {
      report_("writing");
      if (ctx_.Done()) return canceled(result, errorText(ctx_));
      auto bytes = EncodeSnapshot(def_.Name, source.ID, now(), response.Status, digest, source, parsed->Records);
      if (!bytes) return fail(result, bytes.error().Message());
      const std::vector<std::string> protect = {std::string(definition_path_), state_path, source.Output.Changes};
      if (auto st = writeSnapshotFile(root_, source.Output.Path, protect, *bytes); !st) {
        return fail(result, Sprintf("write snapshot: %v", st.error()));
      }
      if (!source.Output.Changes.empty() && !changes.empty()) {
        if (auto st = AppendChangeLog(root_, source.Output.Changes, changes, &result.Warnings); !st) {
          return fail(result, Sprintf("write change log: %v", st.error()));
        }
      }
    }

    state.Validators = response.Validators;
    state.ResponseSHA256 = digest;
    state.Records = std::move(current);
    state.LastSuccess = now();
    if (auto st = WriteSourceState(root_, state_path, state); !st) {
      return fail(result, Sprintf("save source state: %v", st.error()));
    }
    result.Status = changed ? "complete" : "unchanged";
    return {};
  }

  const base::Context& ctx_;
  std::string_view root_;
  std::string_view definition_path_;
  const Definition& def_;
  const FetchDoer& fetcher_;
  const std::function<base::Time()>& clock_;
  const std::function<void(std::string_view phase)>& report_;
};

}  // namespace

Result<Definition> ReadDefinition(std::string_view root, std::string_view path) {
  const std::string clean = ZAR_TRY(cleanProjectPath(path));
  if (base::LowerExt(clean) != ".zizozaz") return Fail("collection path must end in .zizozaz");
  auto data = ReadProjectFile(root, clean, kMaxDefinitionBytes);
  if (!data) {
    // The caller knows the project, not the host folder it lives in: a failed system
    // call is told with the project path.
    if (const base::OsError* os = data.error().As<base::OsError>()) {
      return Fail(Errorf("read .zizozaz definition: %w", base::OsErr(os->op, clean, os->code)));
    }
    return Fail(Errorf("read .zizozaz definition: %w", data.error()));
  }
  Definition def = ZAR_TRY(Decode(*data));
  ZAR_CHECK(ValidateDefinitionPath(def, clean));
  return def;
}

std::pair<RunResult, Status> RunCollection(const base::Context& ctx, std::string_view root,
                                           std::string_view definition_path, const RunOptions& options) {
  const std::function<base::Time()> clock = options.Clock ? options.Clock : [] { return base::Time::Now(); };
  const base::Time start = clock();
  Definition def;
  if (options.Def) {
    def = *options.Def;
    if (auto st = ValidateDefinitionPath(def, definition_path); !st) return {RunResult{}, Fail(st.error())};
  } else {
    auto read = ReadDefinition(root, definition_path);
    if (!read) return {RunResult{}, Fail(read.error())};
    def = std::move(*read);
  }
  auto clean = cleanProjectPath(definition_path);
  if (!clean) return {RunResult{}, Fail(clean.error())};

  std::optional<GuardedFetcher> own;
  const FetchDoer* fetcher = options.Fetcher;
  if (!fetcher) fetcher = &own.emplace(netfetch::NewFetcher(30s));
  std::string id = options.RunID;
  if (id.empty()) {
    auto made = GenerateRunID(start);
    if (!made) return {RunResult{}, Fail(made.error())};
    id = std::move(*made);
  }

  RunResult run;
  run.ID = id;
  run.Definition = *clean;
  run.Collection = def.Name;
  run.Status = "running";
  run.StartedAt = base::FormatRfc3339Nano(start);
  run.Total = static_cast<int>(def.Sources.size());
  if (auto st = RecordRun(root, run); !st) {
    return {std::move(run), Fail(Errorf("save Zizozaz run metadata: %w", st.error()))};
  }

  auto progress = [&](std::string_view phase, std::string_view source, int completed, bool to_file) {
    if (to_file) {
      run.Phase = phase;
      run.CurrentSource = source;
      run.Completed = completed;
      // The run goes on when its progress cannot be written; the final save reports.
      (void)writeRunFile(root, run);
    }
    if (options.Progress) {
      options.Progress(RunProgress{run.ID, std::string(phase), std::string(source), completed, run.Total,
                                   base::FormatRfc3339Nano(clock())});
    }
  };
  progress("validation", "", 0, true);

  bool was_canceled = false;
  for (size_t i = 0; i < def.Sources.size(); ++i) {
    const Source& source = def.Sources[i];
    if (ctx.Done()) {
      run.Status = "canceled";
      run.Error = errorText(ctx);
      was_canceled = true;
      break;
    }
    const int index = static_cast<int>(i);
    progress("fetching", source.ID, index, true);
    const std::function<void(std::string_view)> report = [&](std::string_view phase) {
      progress(phase, source.ID, index, false);
    };
    SourceStep step(ctx, root, *clean, def, *fetcher, clock, report);
    auto [result, st] = step.Run(source);
    if (!st && result.Error.empty()) result.Error = st.error().Message();
    run.Sources.push_back(std::move(result));
    run.Completed = index + 1;
    if (run.Sources.back().Status == "canceled") {
      run.Status = "canceled";
      run.Error = run.Sources.back().Error;
      was_canceled = true;
      break;
    }
  }
  if (!was_canceled) {
    const size_t failed = std::count_if(run.Sources.begin(), run.Sources.end(),
                                        [](const SourceResult& s) { return s.Status == "failed"; });
    run.Status = failed == 0 ? "complete" : failed == def.Sources.size() ? "failed" : "partial";
  }
  run.FinishedAt = base::FormatRfc3339Nano(clock());
  run.Phase = run.Status;
  run.CurrentSource.clear();
  if (options.Progress) {
    options.Progress(RunProgress{run.ID, run.Status, "", run.Completed, run.Total, base::FormatRfc3339Nano(clock())});
  }
  if (auto st = RecordRun(root, run); !st) {
    return {std::move(run), Fail(Errorf("save Zizozaz run metadata: %w", st.error()))};
  }
  return {std::move(run), {}};
}

Result<std::string> GenerateRunID(const base::Time& t) {
  const std::string random = ZAR_TRY(base::RandomBytes(8));
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04lld%02d%02dT%02d%02d%02d.%09dZ-", static_cast<long long>(t.Year()), t.Month(),
                t.Day(), t.Hour(), t.Minute(), t.Second(), t.Nanosecond());
  return std::string(stamp) + base::HexEncode(random);
}

bool validRunID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'T' || c == 'Z' || (c >= 'a' && c <= 'f');
  });
}

Status RecordRun(std::string_view root, const RunResult& run) {
  ZAR_CHECK(writeRunFile(root, run));
  std::vector<std::string> ids = ZAR_TRY(readRunIndex(root));
  std::erase(ids, run.ID);
  ids.insert(ids.begin(), run.ID);
  if (ids.size() > kMaxRuns) {
    for (size_t i = kMaxRuns; i < ids.size(); ++i) {
      // Only names a run id can have; anything else in the index is no file of ours.
      if (validRunID(ids[i])) (void)removeProjectFile(root, runFilePath(ids[i]));
    }
    ids.resize(kMaxRuns);
  }
  const std::string text = ZAR_TRY(json::Encode(ids));
  return WriteProjectFile(root, kRunIndexPath, {}, text);
}

Result<RunResult> ReadRunResult(std::string_view root, std::string_view id) {
  if (!validRunID(id)) return Fail("invalid run ID");
  const std::string data = ZAR_TRY(ReadProjectFile(root, runFilePath(id), kMaxRunFileBytes));
  RunResult run;
  ZAR_CHECK(json::Decode(data, run));
  return run;
}

Result<std::vector<RunResult>> ListRunResults(std::string_view root) {
  const std::vector<std::string> ids = ZAR_TRY(readRunIndex(root));
  std::vector<RunResult> runs;
  for (const std::string& id : ids) {
    if (auto run = ReadRunResult(root, id)) runs.push_back(std::move(*run));
  }
  return runs;
}

std::string stateKey(std::string_view definition_path, std::string_view source_id) {
  std::string input(definition_path);
  input.push_back('\0');
  input.append(source_id);
  return base::Sha256Hex(input);
}

std::string statePath(std::string_view definition_path, std::string_view source_id) {
  return std::string(kStateDir) + "/" + stateKey(definition_path, source_id) + ".json";
}

Result<std::string> definitionFingerprint(std::string_view collection, const Source& source) {
  const std::string text = ZAR_TRY(CanonicalJSON(FingerprintDoc{std::string(collection), source}));
  return base::Sha256Hex(text);
}

Status RegisterOrigin(std::string_view root, std::string_view url, std::string_view purpose) {
  const std::string origin = netfetch::Origin(url);
  if (origin.empty()) return Fail("invalid external service origin");
  std::lock_guard lock(servicesMu());
  auto resolved = base::EvalSymlinks(ZAR_TRY(base::Abs(root)));
  if (!resolved) return Fail(resolved.error());
  const std::string folder = base::Join(*resolved, base::Dir(kServicesLockPath));
  ZAR_CHECK(mkdirPathNoSymlinks(*resolved, folder));
  base::FileLock file_lock = ZAR_TRY(base::FileLock::Acquire(base::Join(*resolved, kServicesLockPath)));
  std::vector<ExternalService> services = ZAR_TRY(readServices(root));
  for (const ExternalService& s : services) {
    if (s.Origin == origin) return {};
  }
  if (services.size() >= kMaxServices) return Fail("Zizozaz declared service limit reached");
  services.push_back(
      ExternalService{"zizozaz-" + base::Sha256Hex(origin).substr(0, 16), origin, std::string(purpose)});
  const std::string text = ZAR_TRY(json::Encode(services));
  return WriteProjectFile(root, kServicesPath, {}, text);
}

std::vector<ExternalService> DeclaredExternalServices(std::string_view root) {
  auto services = readServices(root);
  return services ? std::move(*services) : std::vector<ExternalService>{};
}

}  // namespace zar::zizozaz
