// `plugin job`: submitting, listing, reading, watching and cancelling plugin jobs. Every
// job subcommand starts the project's job runner in this process first, so queued and
// interrupted jobs resume while the command runs (only the process holding the runner
// lock runs them); the frame waits for this process's runs before it closes the engine.
#include <charconv>
#include <chrono>
#include <ostream>
#include <thread>

#include "app/engine.h"
#include "app/plugins/jobs.h"
#include "app/reads/project_reads.h"
#include "base/context.h"
#include "base/strings.h"
#include "cli/commands/plugin.h"
#include "cli/output.h"
#include "plugins/jobs/events.h"
#include "plugins/jobs/records.h"

namespace zar::cli {

namespace {

constexpr std::string_view kJobUsage = "zar: usage: zar plugin job submit|list|status|watch|cancel";
constexpr std::string_view kSubmitUsage =
    "zar: usage: zar plugin job submit --plugin ID --digest SHA256 --kind KIND --path PATH --units N [--sha256 HEX] "
    "[--idempotency-key KEY] [--unit-delay-ms MS] [--json]";
constexpr std::string_view kStatusUsage = "zar: usage: zar plugin job status JOB_ID [--json]";
constexpr std::string_view kWatchUsage = "zar: usage: zar plugin job watch JOB_ID [--json] [--poll-ms MS]";
constexpr std::string_view kCancelUsage = "zar: usage: zar plugin job cancel JOB_ID [--json]";

constexpr std::chrono::milliseconds kDefaultPoll{100};
constexpr std::chrono::seconds kIdleWait{30};

// A decimal integer, or 0 for any other text.
int64_t decimalOrZero(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

bool submitFits(const jobSubmitFlags& f) {
  return !f.plugin.empty() && !f.kind.empty() && !f.path.empty() && f.units > 0;
}

// The document of `job list --json`.
struct jobListOutput {
  std::vector<plugins::PluginJob> jobs;  // [] when there is none
  static constexpr auto JsonFields() { return json::Fields(json::Field("jobs", &jobListOutput::jobs)); }
};

int writePluginJob(std::ostream& out, std::ostream& err, bool json, const plugins::PluginJob& job) {
  if (json) return writeJSON(out, err, job);
  out << "id: " << job.ID << "\n"
      << "plugin_id: " << job.PluginID << "\n"
      << "kind: " << job.Kind << "\n"
      << "state: " << job.State << "\n"
      << "source_path: " << job.SourcePath << "\n"
      << "progress: " << job.Progress.Stage << " " << job.Progress.Completed << "/" << job.Progress.Total << "\n";
  return 0;
}

int writePluginJobResult(std::ostream& out, std::ostream& err, bool json, const Result<plugins::PluginJob>& job) {
  if (!job) return writePluginProblem(out, err, job.error(), false);
  return writePluginJob(out, err, json, *job);
}

int pluginJobSubmit(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words,
                    bool json) {
  const jobSubmitFlags f = parseJobSubmitFlags(words);
  auto digest = pluginContentDigest(eng, f.plugin, f.digest);
  if (!digest) return writePluginProblem(out, err, digest.error(), false);
  std::string sha = f.sha256;
  if (sha.empty()) {
    auto rec = eng.Reads().File(pluginContext(), f.path);
    if (!rec) return writePluginProblem(out, err, rec.error(), false);
    sha = rec->Hash;
  }
  plugins::PluginJobSubmitRequest req;
  req.PluginID = f.plugin;
  req.ContentDigest = *digest;
  req.Kind = f.kind;
  req.SourcePath = f.path;
  req.SourceSHA256 = sha;
  req.IdempotencyKey = f.idempotencyKey;
  req.UnitCount = f.units;
  req.UnitDelayMs = f.unitDelayMs;
  return writePluginJobResult(out, err, json, app::PluginJobSubmit(eng, pluginContext(), req));
}

// The jobs of every plugin, or of the plugin after the last --plugin that has a value.
int pluginJobList(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words,
                  bool json) {
  std::string plugin;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--plugin") plugin = words[++i];
  }
  auto list = app::PluginJobList(eng, pluginContext(), plugin);
  if (!list) return writePluginProblem(out, err, list.error(), false);
  if (json) return writeJSON(out, err, jobListOutput{std::move(*list)});
  for (const plugins::PluginJob& j : *list) {
    out << j.ID << "  " << j.PluginID << "  " << j.Kind << "  " << j.State << "  " << j.Progress.Completed << "/"
        << j.Progress.Total << "\n";
  }
  return 0;
}

int pluginJobWatch(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words,
                   bool json) {
  const std::string& id = words[0];
  const std::chrono::milliseconds every = watchPollInterval(words);
  int64_t cursor = 0;
  for (;;) {
    auto polled = app::PluginJobWatch(eng, pluginContext(), id, cursor);
    if (!polled) return writePluginProblem(out, err, polled.error(), false);
    if (json) {
      if (int code = writeJSON(out, err, *polled); code != 0) return code;
    } else {
      for (const plugins::JobEvent& ev : polled->Events) {
        if (ev.Kind == "log") {
          out << "log " << ev.Level << " " << ev.Message << "\n";
        } else if (ev.Kind == "progress") {
          out << "progress " << ev.Stage << " " << ev.Completed << "/" << ev.Total << "\n";
        } else if (ev.Kind == "terminal") {
          out << "terminal " << ev.State << " " << ev.Completed << "/" << ev.Total << "\n";
        }
      }
    }
    out.flush();
    if (polled->Done) {
      if (!json) out << "done " << polled->Job.State << "\n";
      return 0;
    }
    cursor = polled->After;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace

// Each option takes the next word when there is one, the last occurrence counting;
// every other word is ignored.
jobSubmitFlags parseJobSubmitFlags(std::span<const std::string> words) {
  jobSubmitFlags f;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    const std::string& v = words[i + 1];
    if (w == "--plugin") {
      f.plugin = v;
    } else if (w == "--digest") {
      f.digest = v;
    } else if (w == "--kind") {
      f.kind = v;
    } else if (w == "--path") {
      f.path = v;
    } else if (w == "--sha256") {
      f.sha256 = v;
    } else if (w == "--units") {
      f.units = decimalOrZero(v);
    } else if (w == "--unit-delay-ms") {
      f.unitDelayMs = decimalOrZero(v);
    } else if (w == "--idempotency-key") {
      f.idempotencyKey = v;
    } else {
      continue;
    }
    ++i;
  }
  return f;
}

// The poll interval of `watch`: --poll-ms with a positive decimal value, else 100 ms.
std::chrono::milliseconds watchPollInterval(std::span<const std::string> words) {
  std::chrono::milliseconds every = kDefaultPoll;
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] != "--poll-ms") continue;
    if (const int64_t ms = decimalOrZero(words[i + 1]); ms > 0) every = std::chrono::milliseconds(ms);
    ++i;
  }
  return every;
}

int checkPluginJobWords(std::ostream& err, std::span<const std::string> words) {
  if (words.empty()) return pluginUsage(err, kJobUsage);
  const std::string& word = words[0];
  const std::span<const std::string> rest = words.subspan(1);
  if (word == "submit") return submitFits(parseJobSubmitFlags(rest)) ? 0 : pluginUsage(err, kSubmitUsage);
  if (word == "list") return 0;
  if (word == "status") return rest.size() == 1 ? 0 : pluginUsage(err, kStatusUsage);
  if (word == "watch") return !rest.empty() ? 0 : pluginUsage(err, kWatchUsage);
  if (word == "cancel") return rest.size() == 1 ? 0 : pluginUsage(err, kCancelUsage);
  err << "zar: unknown plugin job command " << base::Quote(word) << "\n";
  return 2;
}

int cmdPluginJob(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words,
                 bool json) {
  if (int code = checkPluginJobWords(err, words)) return code;
  app::StartJobRunner(eng, pluginContext());
  const std::string& word = words[0];
  const std::span<const std::string> rest = words.subspan(1);
  if (word == "submit") return pluginJobSubmit(out, err, eng, rest, json);
  if (word == "list") return pluginJobList(out, err, eng, rest, json);
  if (word == "watch") return pluginJobWatch(out, err, eng, rest, json);
  if (word == "status") {
    return writePluginJobResult(out, err, json, app::PluginJobStatus(eng, pluginContext(), rest[0]));
  }
  return writePluginJobResult(out, err, json, app::PluginJobCancel(eng, pluginContext(), rest[0]));
}

void waitPluginJobsIdle(app::Engine& eng) { app::WaitJobsIdle(eng, kIdleWait); }

}  // namespace zar::cli
