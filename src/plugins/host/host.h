// The plugin host of one open project: the registry copy, the trust-store copy, the
// command-v0 plugins and the plugin records, built by Load when the engine opens the
// project and owned by the engine (held by shared_ptr, never copied). Safe to share
// between threads: `mu` guards registry, trustStore, plugins, unsafeFS and records.
//
// Lock order: runtimeStartMu before mu; the events' lock (Events().mu) is a leaf; the browser-bridge
// coordinator's lock (contrib/bridge.h) comes after mu, never before it. A plugin's state file lock
// (state/records.h) comes after mu and is never held while taking it; the state
// transactions' stateTxMu and the page blob store's lock are leaves. Every operation that changes
// the registry holds mu from its loadRegistry to its reloadRecords and releases it only
// around calls into the plugin runtime, which takes it itself. There is no lock between processes: the
// compare-and-swap saves are the only guard against another writer of the files.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/stamp.h"
#include "base/thread_annotations.h"
#include "plugins/host/contribution_calls.h"
#include "plugins/host/contributions_host.h"
#include "plugins/host/event_chains.h"
#include "plugins/host/events_host.h"
#include "plugins/host/guest_calls.h"
#include "plugins/host/hooks.h"
#include "plugins/host/hostapi_host.h"
#include "plugins/host/http_client_host.h"
#include "plugins/host/jobs_host.h"
#include "plugins/host/lifecycle_host.h"
#include "plugins/host/page_blobs_host.h"
#include "plugins/host/records.h"
#include "plugins/host/registry.h"
#include "plugins/host/registry_reader.h"
#include "plugins/host/registry_transactions.h"
#include "plugins/host/services.h"
#include "plugins/host/services_host.h"
#include "plugins/runtime/host_calls.h"
#include "plugins/runtime/start.h"
#include "plugins/runtime/worker.h"
#include "plugins/trust/trust_store.h"

namespace zar::plugins::runtime {
class runtimeSupervisor;  // plugins/runtime/supervisor.h
}  // namespace zar::plugins::runtime

namespace zar::plugins::state {
class StateTransactions;  // plugins/state/transactions.h
}  // namespace zar::plugins::state

namespace zar::plugins {

class Host : public runtime::HostCallHost, public LifecycleHost, public ContributionsHost, public JobsHost,
             public HttpClientHost, public HostApiHost,
             public ServicesHost {
 public:
  // Builds the host of the project at root: the registry (entries without releases
  // dropped and the file rewritten with the next etag), the stored archives a killed
  // install left without their registry row removed, the trust store, the archive
  // and command-v0 scans and the records, then finishes the private-state commits a
  // process exit left in their journals. Any failure fails the open of the project.
  static Result<std::shared_ptr<Host>> Load(const std::string& root);

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() override;

  // The engine sets its callbacks and backends right after Load.
  void SetContentReader(std::shared_ptr<ContentReader> v);
  void SetFileRecordReader(std::shared_ptr<FileRecordReader> v);
  void SetFileSearchReader(std::shared_ptr<FileSearchReader> v);
  void SetHashGroupsReader(std::shared_ptr<HashGroupsReader> v);
  void SetMediaIndexReader(std::shared_ptr<MediaIndexReader> v);
  void SetVectorIndexReader(std::shared_ptr<VectorIndexReader> v);
  void SetVectorSearchReader(std::shared_ptr<VectorSearchReader> v);
  void SetVectorOperation(std::shared_ptr<VectorOperation> v);
  void SetMediaVolumeReader(std::shared_ptr<MediaVolumeReader> v);
  void SetThumbnailReader(std::shared_ptr<ThumbnailReader> v);
  void SetFileWriteBackend(std::shared_ptr<FileWriteBackend> v);
  void SetMediaPageBackend(std::shared_ptr<MediaPageBackend> v);
  void SetJobCommitBackend(std::shared_ptr<JobCommitBackend> v);
  void SetJobExtractBackend(std::shared_ptr<JobExtractBackend> v);
  void SetJobInspectBackend(std::shared_ptr<JobInspectBackend> v);
  void SetSearchIndexBackend(std::shared_ptr<SearchIndexBackend> v);
  void SetEventLog(std::shared_ptr<EventLog> v);
  // One line on the server's log; nothing without one.
  void LogEvent(std::string_view level, std::string_view event, std::initializer_list<std::string_view> kv) override;
  // The subsystems of events, services, jobs, package runtimes and search text install
  // their calls here; null puts back the base that does nothing.
  void SetLifecycleHooks(std::shared_ptr<LifecycleHooks> v) override;
  // The hooks installed now (never null), for a subsystem that installs its own over
  // them. Takes mu.
  std::shared_ptr<LifecycleHooks> CurrentLifecycleHooks() const override;

  // A copy of the records in their sorted order. Takes mu.
  std::vector<Record> PluginList() const;
  // A deep copy of the host's registry. Takes mu.
  RegistryFile Registry() const;
  // A deep copy of the host's trust store. Takes mu.
  TrustStoreFile TrustStore() const;
  // The record of one plugin: an installed one, else a discovered archive, else a
  // command-v0 folder. Takes mu; PluginGetLocked expects it held.
  Result<Record> PluginGet(std::string_view id) const override;
  Result<Record> PluginGetLocked(std::string_view id) const REQUIRES(mu) override;
  // The status of one plugin, with the registry entry's runtime state. Takes mu;
  // PluginStatusLocked expects it held.
  Result<host::Status> PluginStatus(std::string_view id) const;
  Result<host::Status> PluginStatusLocked(std::string_view id) const REQUIRES(mu);

  // ---- The registry transactions of lifecycle operations ----
  // An operation that changes the registry takes the host lock (Mutex()) and holds it
  // from its reload to its record rebuild, letting go only around calls into the
  // plugin runtime. Every ...Locked member expects it held.
  base::Mutex& Mutex() const override RETURN_CAPABILITY(mu) { return mu; }
  // The project the host serves; fixed when the host is built.
  const std::string& ProjectRoot() const override { return root; }
  // Reads registry.json anew into the host's copy; on failure the copy stays.
  zar::Status ReloadRegistryLocked() REQUIRES(mu) override;
  // The host's copy of registry.json.
  const RegistryFile& RegistryLocked() const REQUIRES(mu) override { return registry; }
  // A registry the caller saved becomes the host's copy.
  void AdoptRegistryLocked(RegistryFile saved) REQUIRES(mu) override { registry = std::move(saved); }
  // The host's copy of the trust store.
  const TrustStoreFile& TrustStoreLocked() const REQUIRES(mu) override { return trustStore; }
  // The command-v0 plugins the scan accepted, and the ids of those whose manifest sets "fs".
  const std::vector<Plugin>& CommandV0PluginsLocked() const REQUIRES(mu) { return plugins; }
  const std::vector<std::string>& UnsafeFSLocked() const REQUIRES(mu) { return unsafeFS; }
  // The waits of the workers ensureRuntime's supervisor starts, shortened by tests
  // before the first call.
  runtime::WorkerTimeouts& WorkerTimeoutsForTest() { return workerTimeouts; }
  // The engine's readers and backends the host APIs call; set right after Load.
  const EngineServices& Services() const override { return services; }
  // What the jobs room keeps on the host: the jobs file, its runner and their events.
  HostJobs& Jobs() override { return jobs; }
  // What contrib/ keeps on the host (under mu), and hostapi/'s page blobs.
  HostContributions& Contributions() override { return contrib; }
  HostPageBlobs& PageBlobs() override { return pageBlobs; }
  // What project events keep on the host; its lock is a leaf.
  HostEvents& Events() override { return events; }
  // The service scheduler of the host, absent until services/ creates it.
  std::shared_ptr<serviceScheduler>& Scheduler() override { return serviceSched; }
  // The worker supervisor; null until ensureRuntime created it.
  const std::shared_ptr<runtime::runtimeSupervisor>& Runtime() const override { return runtime; }
  // The plugins' state transactions and migration sessions (state/transactions.h).
  state::StateTransactions& StateStore() const override { return *stateTransactions; }
  // Rescans the archives of `Dir` and rebuilds records from the registry copy; a failed
  // scan leaves the records as they were. Expects mu held.
  zar::Status reloadRecords() REQUIRES(mu) override;
  // Reloads the trust store; on failure the host keeps its copy. Expects mu held.
  zar::Status reloadTrustStore() REQUIRES(mu) override;
  // Brings the registry, trust store and records up to the files when another process
  // (a plugin command, another server) changed them since the host last read them (one
  // stat of each per call, a read only after a change), and stops or offers what the
  // change disabled, quarantined, removed or enabled. The caller must not hold mu.
  zar::Status followFiles();
  // followFiles, then a copy of the records and of the registry they were built from,
  // both under one hold of mu: an etag sent with the records describes them. Takes mu.
  Result<std::pair<std::vector<Record>, RegistryFile>> FollowedListing();

  // The stored archive of the release of content_digest in entry (no lock taken; an
  // entry of the host's registry needs mu held by the caller).
  Result<std::string> archivePathFor(std::string_view content_digest, const RegistryPlugin& entry) const override;

  // Records "runtime_state" of the first entry of id ("" removes it; an unknown id
  // changes nothing) without moving the etag or "updated_at". Under mu, as a
  // compare-and-swap of the etag it loaded, retried on conflict, so it never puts back
  // a registry older than a save that ran meanwhile. The caller must not hold mu.
  zar::Status setRuntimeState(std::string_view id, std::string_view state);
  // Sets (or, all three empty, removes) the entry's "state_schema" by the registry
  // contract, advancing the etag; "plugin.not_found" "unknown plugin <id>" for an
  // unknown id. The caller must not hold mu.
  zar::Status updateRegistryStateSchema(std::string_view id, std::string_view writer_version,
                                        std::string_view reader_min_version, std::string_view reader_max_version);
  // The grant of capability recorded for exactly content_digest of the plugin id,
  // read from the registry copy at every call. Takes mu.
  GrantLookup lookupGrant(std::string_view id, std::string_view content_digest,
                          std::string_view capability) const override;
  // The host APIs guests' host calls reach, registered when the host was built.
  const runtime::HostCallTable& hostCalls() const override { return hostCallTable; }
  // The same with mu held by the caller.
  GrantLookup lookupGrantLocked(std::string_view id, std::string_view content_digest, std::string_view capability) const
      REQUIRES(mu) override;

  // Adds a publisher key over the store reloaded under mu (held for the whole call);
  // the saved store becomes the host's and a deep copy is returned. A refused or
  // conflicting addition leaves the host with the reloaded store.
  Result<TrustStoreFile> PluginTrustAddKey(std::string_view expected_updated_at, std::string_view key_id,
                                           std::string_view public_key, std::string_view display_name,
                                           const std::vector<std::string>& allowed_plugin_ids,
                                           std::string_view actor);
  // Revokes a publisher key, the same way; revocation is final.
  Result<TrustStoreFile> PluginTrustRevokeKey(std::string_view key_id, std::string_view actor,
                                              std::string_view expected_updated_at);

  // The bytes of one member of the stored archive of the plugin's active release
  // (members.cpp). Id, digest and name are trimmed; a digest other than the active one
  // is "plugin.digest_stale"; the durable state is not looked at. Takes mu for the
  // whole read, archive included.
  Result<std::string> PluginReadMember(std::string_view id, std::string_view content_digest,
                                       std::string_view member) const override;
  // The sorted member files of the active release beginning with prefix ("" lists
  // every one), under the same rules and lock as PluginReadMember.
  Result<std::vector<std::string>> PluginListArchiveMembers(std::string_view id, std::string_view content_digest,
                                                            std::string_view prefix) const override;
  // A member under "browser/admin/" for the admin page, nothing trimmed: only for a
  // plugin enabled, approved and unquarantined at that digest whose manifest declares an
  // admin module and whose grants cover its requests and hold "browser.admin". The name
  // is checked before the lock; the registry is reloaded from disk under mu.
  Result<std::string> PluginReadAdminMember(std::string_view id, std::string_view content_digest,
                                            std::string_view member);

  // Creates the worker supervisor (this project's root, the worker executable of
  // the environment) once; later and concurrent calls find it.
  void ensureRuntime() override;
  // Has count workers of the release run, publishing "starting" and then "ready" (the
  // empty state on failure). Holds runtimeStartMu for its whole run. The caller must
  // not hold mu.
  zar::Status startRuntimeWorkers(std::string_view id, std::string_view content_digest, int count) override;
  // Stops every worker of the plugin and publishes the empty runtime state. The caller
  // must not hold mu.
  void stopRuntime(std::string_view id) override;
  // Lets go of what the plugin's stopped runtime held, through the rooms' stop calls.
  void OnRuntimeStopped(std::string_view id);
  // The stored archive of the release and its manifest's "runtime"."module" ("" when
  // none). Takes mu.
  Result<runtime::RuntimePaths> runtimePaths(std::string_view id, std::string_view content_digest) override;
  // The engine's close: refuses new plugin jobs, stops the job runner (its failure is
  // returned at once) and the services, then every plugin's workers. A context that
  // ended on the way is returned and leaves the workers to end with the program.
  zar::Status ShutdownContext(const base::Context& ctx);
  // The hook that would record a call's guest log lines: none, since no audit sink
  // is ever installed.
  runtime::InvokeAudit beginInvokeLogAudit(std::string_view id, std::string_view content_digest,
                                           std::string_view operation) override;
  // The worker's host-call handler over this host's table (runtime/dispatcher.h).
  runtime::HostCallHandler hostCallHandler() const override;
  // One whole invocation of operation with input as the envelope, on the primary
  // worker of the release, answering host calls with handler. Refused first unless the
  // plugin is enabled, not quarantined, approved for its active release (which must be
  // content_digest) and granted every capability its manifest requests; host calls are
  // answered by handlePluginHostCall. "{}" when the release has no runnable module.
  // Errors are not mapped.
  Result<std::string> invokePrepare(const base::Context& ctx, std::string_view id, std::string_view content_digest,
                                    std::string_view operation, std::string_view input) override;
  // ---- Calls into the subsystems beside the host (hooks.h) ----
  // None of these may be called with mu held, except pluginSearchPaths, which
  // expects it held.
  void EnqueueProjectEvent(const base::Context& ctx, const ProjectEvent& event) override;
  void OnServiceSchedulerPluginEnabled(const base::Context& ctx, std::string_view id) override;
  void OnServiceSchedulerPluginDisabled(const base::Context& ctx, std::string_view id,
                                        std::string_view reason) override;
  zar::Status CancelPluginJobsForPlugin(std::string_view id) override;
  void WarmPackageRuntimeForPlugin(std::string_view id, std::string_view content_digest) override;
  Result<std::vector<std::string>> pluginSearchPaths(std::string_view id, std::string_view content_digest) override;
  zar::Status refreshSearchPaths(const base::Context& ctx, const std::vector<std::string>& paths) override;
  // After a save that changed the installed or enabled releases: empties the
  // process-wide slot cache and the host's executable registry, so both are rebuilt
  // from the new registry. Expects mu held.
  void dropRuntimeCachesLocked() REQUIRES(mu) override;
  // Queues the lifecycle event of class ("plugin.enabled", "plugin.disabled") for the
  // release, with exactly "plugin_id" and "content_digest" in its payload.
  void emitPluginLifecycleEvent(const base::Context& ctx, std::string_view event_class, std::string_view id,
                                std::string_view content_digest) override;

  // The program started as plugin-worker child: $ZAR_WORKER_EXE when set, else this
  // executable.
  static Result<std::string> WorkerExecutable();

 private:
  // The host lock; see the header comment.
  mutable base::Mutex mu;
  // The host APIs' routes (runtime/host_calls.h), filled by Load and only read after.
  runtime::HostCallTable hostCallTable;
  // What the rooms above the host hand it when it is built (Load), so the host includes
  // none of them: the check of a plugin's private-state journal its status reports, and
  // the calls that let go of what a plugin's runtime held (bridge sessions, page blobs)
  // when it stops. Set before the host is shared and only read after.
  std::function<zar::Status(std::string_view id)> stateJournalCheck;
  std::vector<std::function<void(std::string_view id)>> runtimeStopListeners;
  // Serialises the starting of plugin workers across the whole host.
  std::mutex runtimeStartMu;
  std::string root;
  std::vector<Plugin> plugins;         // the command-v0 plugins the scan accepted
  std::vector<std::string> unsafeFS;   // ids of those whose manifest sets "fs"
  RegistryFile registry;               // the host's copy of registry.json
  TrustStoreFile trustStore;           // the host's copy of trust-store.json
  std::vector<Record> records;         // sorted by recordLess
  // The stamps of registry.json and the trust store when followFiles last read them
  // (empty until then), and the registry etag records were last built from; guarded by mu.
  std::vector<base::FileStamp> followedStamps;
  std::string recordsETag;
  // The waits of the workers ensureRuntime's supervisor starts; tests shorten them
  // before the first call.
  runtime::WorkerTimeouts workerTimeouts;
  struct followedChange;
  zar::Status followFilesLocked(followedChange& change) REQUIRES(mu);
  void applyFollowedChange(const followedChange& change);
  // The worker supervisor, absent until ensureRuntime creates it (once, runtimeOnce).
  std::shared_ptr<runtime::runtimeSupervisor> runtime;
  std::once_flag runtimeOnce;

  // The engine's callbacks and backends (services.h); absent until set.
  EngineServices services;

  // The subsystems beside the host (hooks.h); hooks is never null, the others are
  // absent until their subsystem creates them. Guarded by mu; the events have a
  // lock of their own.
  std::shared_ptr<LifecycleHooks> hooks = std::make_shared<LifecycleHooks>();
  HostContributions contrib;
  std::shared_ptr<serviceScheduler> serviceSched;
  HostJobs jobs;
  // The state transactions and migration sessions of the plugins (state/transactions.h),
  // created by Load; its own lock is a leaf.
  std::shared_ptr<state::StateTransactions> stateTransactions;
  HostPageBlobs pageBlobs;
  HostEvents events;

  explicit Host(std::string project_root) : root(std::move(project_root)) {}
};

}  // namespace zar::plugins
