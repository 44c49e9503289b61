// Package-private `zar plugin`: the shell front of plugin management over the engine's
// plugin room. The frame (plugin.cpp) reads the shared options, checks the subcommand
// and its words before the project is opened, opens the engine, runs one subcommand and
// closes the engine on every way out. A failed operation always leaves a
// "zar.plugin.problem/v1" document on standard output and "code: title" on standard
// error. The job subcommands live in plugin_job.cpp; capability slots, development
// installs and static players in plugin_dev.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/host/records.h"
#include "plugins/lifecycle/grants.h"
#include "plugins/lifecycle/staging.h"

namespace zar::app {
class Engine;
}

namespace zar::cli {

struct Invocation;

int cmdPlugin(std::ostream& out, std::ostream& err, const std::string& root, std::span<const std::string> args);
int runPlugin(const Invocation& inv);

// The options every subcommand shares, as read by parsePluginArgs.
struct pluginOptions {
  bool json = false;
  bool verbose = false;
  std::string digest;
  std::string note;
  std::string scope;
  std::string reason;
  bool acknowledgeVersionRepacked = false;
  bool confirm = false;
  std::string id;
  std::string query;
  std::string project;
  std::vector<std::string> paths;  // every --path, in order
  std::vector<std::string> args;   // the other words; the first is the subcommand word
};

// The words after `plugin`. Options may stand anywhere; "--" makes every following word
// positional. When the first word without a leading "-" is `job` or `capability` the
// delegated parse reads only the words before it.
Result<pluginOptions> parsePluginArgs(std::span<const std::string> words);
// Only --json, --verbose and "--" before words[at]; words[at] and everything after it
// become args verbatim.
Result<pluginOptions> parsePluginDelegatedArgs(std::span<const std::string> words, size_t at);

// Prints the usage line (and a line feed) on err: 2.
int pluginUsage(std::ostream& err, std::string_view line);
// The context of the engine calls, never cancelled.
const base::Context& pluginContext();

// The problem e stands for on out (indented JSON) and "code: title" on err (the detail on
// a second line when verbose): 3 for "plugin.internal", else 1.
int writePluginProblem(std::ostream& out, std::ostream& err, const Error& e, bool verbose);
// A staging failure: a PackageIssue in the chain is a problem, anything else
// "zar: <message>" and 1.
int writePluginFileOrProblem(std::ostream& out, std::ostream& err, const Error& e, bool verbose);
// The ending of the subcommands that answer one record: the problem, the record as JSON,
// or its list line.
int writePluginRecord(std::ostream& out, std::ostream& err, const Result<plugins::Record>& rec,
                      const pluginOptions& opts);
// One line per record: id, kind, version and durable state, then the digest, "enabled"
// and "quarantined" when they apply.
void writePluginList(std::ostream& out, std::span<const plugins::Record> records);

// digest when it is not empty, else the content digest of the plugin's current record.
Result<std::string> pluginContentDigest(app::Engine& eng, std::string_view id, std::string_view digest);
// The one grant of capability with the decoded --scope object (no scope when blank);
// "invalid --scope JSON: ..." when the text is not a JSON object.
Result<std::vector<plugins::Grant>> pluginGrantsFromFlags(std::string_view capability, std::string_view scope);
// The package file at path streamed into the engine's staging.
Result<plugins::Stage> stagePluginPath(app::Engine& eng, const std::string& path);

// ---- plugin_job.cpp ----
// The options of `job submit`.
struct jobSubmitFlags {
  std::string plugin;
  std::string digest;
  std::string kind;
  std::string path;
  std::string sha256;
  int64_t units = 0;  // a value that is no decimal integer counts as 0
  int64_t unitDelayMs = 0;
  std::string idempotencyKey;
};
jobSubmitFlags parseJobSubmitFlags(std::span<const std::string> words);
// The poll interval of `job watch JOB_ID ...`: --poll-ms with a positive decimal value,
// else 100 ms.
std::chrono::milliseconds watchPollInterval(std::span<const std::string> words);
// 0 when the words after `job` fit a job subcommand, else 2 after its usage line or the
// unknown-command message.
int checkPluginJobWords(std::ostream& err, std::span<const std::string> words);
// The job subcommand of words (already checked) over the engine's job operations.
int cmdPluginJob(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words,
                 bool json);
// Waits up to 30 s for the job runs of this process once a job subcommand returned.
void waitPluginJobsIdle(app::Engine& eng);

// ---- plugin_dev.cpp ----
int checkPluginCapabilityWords(std::ostream& err, std::span<const std::string> words);
int cmdPluginCapability(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words,
                        bool json);
int checkPluginStaticPlayerWords(std::ostream& err, std::span<const std::string> words);
int cmdPluginStaticPlayer(std::ostream& out, std::ostream& err, app::Engine& eng, std::span<const std::string> words,
                          const pluginOptions& opts);
// `plugin dev PATH`: the package resolved (and built) before the project opens, then
// staged and installed as an enabled development release. root is the global --root.
int cmdPluginDev(std::ostream& out, std::ostream& err, const std::string& root, const pluginOptions& opts);
// The package file of a `plugin dev` PATH: a .vizediraz file itself (any letter case),
// or the package a source folder holds after its build.sh ran.
Result<std::string> resolveDevPackage(std::string_view path);

}  // namespace zar::cli
