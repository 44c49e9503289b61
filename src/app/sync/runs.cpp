// Push, pull, ping and status: the binding, remote and credential read under the main
// lock, the transfer through the remote's adapter without it, the progress record kept
// on the way.
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/core/core.h"
#include "app/core/plugin_seams.h"
#include "app/errors.h"
#include "app/index/file_index.h"
#include "app/sync/project_sync.h"
#include "app/sync/sync_rows.h"
#include "app/trash/superseded.h"
#include "base/fsutil.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "files/index/paths.h"
#include "files/scan/scanner.h"
#include "platform/folder_changes.h"
#include "remotes/blob.h"
#include "remotes/store/store.h"
#include "remotes/webdav/webdav.h"

namespace zar::app {

namespace {

// The WebDAV adapter of remote: its requests are planned by the included WebDAV Sync
// Plugin, whose release (the one enabled now) every call of this adapter names. A
// plugin that may not run, for any reason the registry shows, is one answer: enable it.
Result<std::shared_ptr<remotes::Blob>> openWebDAVPluginBlob(Core& core, const remotes::Remote& remote,
                                                            const config::SyncCredential& cred) {
  if (!core.pluginHostLoaded()) return Fail(ErrWebDAVUnavailable);
  if (base::TrimSpace(cred.Username).empty() || base::TrimSpace(cred.Password).empty()) {
    return Fail(remotes::ErrCredentialsMissing);
  }
  auto release = core.plugins().pluginRelease(remotes::kWebDAVPluginID);
  if (!release || !release->Enabled || release->ContentDigest.empty() || release->Quarantined) {
    return Fail(ErrWebDAVUnavailable);
  }
  const PluginSeams& seams = core.plugins();
  remotes::WebDAVInvoker invoke = [&seams, digest = release->ContentDigest](
                                      const base::Context& ctx, std::string_view operation,
                                      std::string_view input) -> Result<std::string> {
    return seams.invokePlugin(ctx, remotes::kWebDAVPluginID, digest, operation, input);
  };
  return remotes::OpenWebDAVPluginBlob(std::move(invoke), release->ContentDigest, remote.Endpoint, remote.Bucket,
                                       cred.Username, cred.Password);
}

// Releases a pull's guard on every way out of the run.
struct pullGuard {
  EditingState& state;
  std::string path;
  ~pullGuard() {
    if (!path.empty()) state.endSyncPull(path);
  }
};

// The remote's credential entry in the configuration copy (mu_ held): whether there is
// one (an entry with empty fields counts), and its fields.
std::pair<bool, config::SyncCredential> credentialLocked(Core& core, const std::string& remote_id) REQUIRES(mainLock) {
  const auto& creds = core.cfgLocked().Sync.Credentials;
  auto it = creds.find(remote_id);
  if (it == creds.end()) return {false, {}};
  return {true, it->second};
}

// The volume-path form of an object path relative to its binding's volume root.
std::string volumePath(std::string_view volume, std::string_view path) {
  if (!path.empty() && path[0] == '@') return std::string(path);
  return files::FormatZarPath(volume, files::MustSlash(path));
}

}  // namespace

struct ProjectSync::runPlan {
  std::shared_ptr<remotes::Store> store;
  remotes::Binding binding;
  remotes::Remote remote;
  bool has_cred = false;
  config::SyncCredential cred;
  std::string volume;  // of the bound path
  std::string root;    // the folder the bound path is relative to
  std::string guard;   // the path a pull holds the guard of; empty for push
};

Result<ProjectSync::runPlan> ProjectSync::prepareRun(std::string_view binding_id, bool pull) {
  runPlan plan;
  auto lk = core_.lock();
  plan.store = ZAR_TRY(ensureRemotesStore(false));
  if (!plan.store) return Fail(remotes::ErrBindingNotFound);
  plan.binding = ZAR_TRY(plan.store->GetBinding(binding_id));
  plan.remote = ZAR_TRY(plan.store->GetRemote(plan.binding.RemoteID));
  const std::string path = files::ZarHomePath(plan.binding.Path);
  const files::ZarPath zp = ZAR_TRY(files::ParseZarPath(path));
  plan.volume = zp.Volume;
  if (zp.Volume == "home") {
    plan.root = core_.Root;
  } else {
    // A binding of another volume moves that volume's files, so it passes the guard
    // every read (push) or write (pull) of the volume passes.
    ZAR_CHECK(pull ? core_.refuseOfflineVolumeLocked(zp.Volume) : core_.refuseOfflineReadLocked(zp.Volume));
    const resolvedPath rp = ZAR_TRY(core_.resolveLocked(path));
    if (rp.isVirtual || rp.root.empty()) return Fail(remotes::ErrInvalidBinding);
    plan.root = rp.root;
  }
  if (pull) {
    ZAR_CHECK(core_.editing().beginSyncPullLocked(path));
    plan.guard = path;
  }
  std::tie(plan.has_cred, plan.cred) = credentialLocked(core_, plan.remote.ID);
  return plan;
}

remotes::ProgressFunc ProjectSync::progressOf(const std::string& kind, const runPlan& plan) {
  return [this, kind, id = plan.binding.ID, name = plan.remote.Name, path = plan.binding.Path](
             int64_t done, int64_t total, std::string_view current, int64_t changed, int64_t skipped) {
    onSyncProgress(kind, id, name, path, done, total, current, changed, skipped);
  };
}

Result<std::shared_ptr<remotes::Blob>> ProjectSync::openSyncBlob(const std::string& root, bool has_cred,
                                                                 const remotes::Remote& remote,
                                                                 const config::SyncCredential& cred) {
  const std::string provider = ZAR_TRY(remotes::NormalizeProvider(remote.Provider));
  if (provider != "folder" && !has_cred) return Fail(remotes::ErrCredentialsMissing);
  if (provider == "webdav") return openWebDAVPluginBlob(core_, remote, cred);
  return remotes::OpenAdapter(root, remote, cred);
}

void ProjectSync::closeSyncBlob(remotes::Blob& blob) {
  if (remotes::Closer* c = remotes::CloserOf(blob)) (void)c->Close();
}

remotes::PushOutcome ProjectSync::SyncPush(const base::Context& ctx, std::string_view binding_id) {
  auto plan = prepareRun(binding_id, false);
  if (!plan) return {{}, Fail(plan.error())};
  const remotes::Binding& b = plan->binding;
  if (!beginSync("push", b.ID, plan->remote.Name, b.Path)) return {{}, Fail(ErrSyncRunning)};
  auto blob = openSyncBlob(core_.Root, plan->has_cred, plan->remote, plan->cred);
  if (!blob) {
    endSync(0, 0, 0, 0, Fail(blob.error()));
    return {{}, Fail(blob.error())};
  }
  remotes::PushOutcome out = remotes::PushReport(ctx, *plan->store, plan->root, **blob, progressOf("push", *plan),
                                                 b, plan->remote);
  const int64_t n = out.result.Uploaded + out.result.Skipped;
  endSync(n, n, out.result.Uploaded, out.result.Skipped, out.status);
  for (remotes::Object& o : out.result.Objects) o.Path = volumePath(plan->volume, o.Path);
  closeSyncBlob(**blob);
  return out;
}

remotes::PullOutcome ProjectSync::SyncPull(const base::Context& ctx, std::string_view binding_id) {
  auto plan = prepareRun(binding_id, true);
  if (!plan) return {{}, Fail(plan.error())};
  pullGuard guard{core_.editing(), plan->guard};
  const remotes::Binding& b = plan->binding;
  if (!beginSync("pull", b.ID, plan->remote.Name, b.Path)) return {{}, Fail(ErrSyncRunning)};
  auto blob = openSyncBlob(core_.Root, plan->has_cred, plan->remote, plan->cred);
  if (!blob) {
    endSync(0, 0, 0, 0, Fail(blob.error()));
    return {{}, Fail(blob.error())};
  }
  // A tracked file edited here is kept as a saved version before the remote copy
  // replaces it, as a save keeps what it writes over.
  const std::string volume = plan->volume;
  auto keep = [this, volume](const std::string& rel, const std::string& abs) -> Result<std::string> {
    const base::FileInfo info = ZAR_TRY(base::Lstat(abs));
    auto lk = core_.lock();
    trash::Item item = ZAR_TRY(keepSupersededLocked(
        core_, trash_, abs,
        {volumePath(volume, rel), std::string(files::LastSegment(rel)), info.size, base::Time::Now()},
        base::Context::Background()));
    return item.ID;
  };
  remotes::PullOutcome out = remotes::PullReport(ctx, *plan->store, plan->root, **blob, progressOf("pull", *plan),
                                                 b, plan->remote, keep);
  // Files written before a failure are there all the same, so they are indexed either way.
  if (!out.result.Written.empty()) {
    std::vector<std::string> written;
    written.reserve(out.result.Written.size());
    for (const std::string& rel : out.result.Written) written.push_back(volumePath(volume, rel));
    const base::Context index_ctx = base::WithoutCancel(ctx);
    if (auto applied = index_.Apply(index_ctx, written, std::set<std::string>(written.begin(), written.end()));
        !applied) {
      (void)index_.ScanVolumeWithOptions(index_ctx, volume);
    }
  }
  const int64_t n = out.result.Downloaded + out.result.Skipped;
  endSync(n, n, out.result.Downloaded, out.result.Skipped, out.status, static_cast<int64_t>(out.result.Kept.size()));
  closeSyncBlob(**blob);
  return out;
}

Status ProjectSync::SyncPing(const base::Context& ctx, std::string_view remote_id) {
  remotes::Remote remote;
  bool has_cred = false;
  config::SyncCredential cred;
  {
    auto lk = core_.lock();
    auto st = ZAR_TRY(ensureRemotesStore(false));
    if (!st) return Fail(remotes::ErrRemoteNotFound);
    remote = ZAR_TRY(st->GetRemote(remote_id));
    std::tie(has_cred, cred) = credentialLocked(core_, remote.ID);
  }
  auto blob = ZAR_TRY(openSyncBlob(core_.Root, has_cred, remote, cred));
  Status answer;
  if (remotes::Pinger* p = remotes::PingerOf(*blob)) {
    answer = p->Ping(ctx);
  } else if (auto listed = blob->List(ctx, remote.Bucket, ""); !listed) {
    answer = Fail(listed.error());
  }
  closeSyncBlob(*blob);
  return answer;
}

Result<SyncStatus> ProjectSync::SyncStatus(std::string_view binding_id) {
  app::SyncStatus out;
  auto lk = core_.lock();
  auto st = ZAR_TRY(ensureRemotesStore(false));
  if (!st) return out;
  if (!binding_id.empty()) {
    remotes::Binding b = ZAR_TRY(st->GetBinding(binding_id));
    remotes::Remote r = ZAR_TRY(st->GetRemote(b.RemoteID));
    out.Objects = ZAR_TRY(st->ListObjects(b.ID));
    out.Remotes.push_back(std::move(r));
    out.Bindings.push_back(std::move(b));
  } else {
    out.Remotes = ZAR_TRY(st->ListRemotes());
    out.Bindings = ZAR_TRY(st->ListBindings(""));
    out.Objects = ZAR_TRY(st->ListObjects(""));
  }
  for (remotes::Remote& r : out.Remotes) attachAuthMode(r);
  return out;
}

std::string ProjectSync::publicObjectURL(std::string_view path) {
  auto zp = files::ParseZarPath(files::MustSlash(path));
  if (!zp || zp->Rel.empty()) return {};
  Result<std::string> url;
  {
    auto lk = core_.lock();
    auto st = ensureRemotesStore(false);
    if (!st || !*st) return {};
    url = (*st)->PublicURL(zp->Volume, zp->Rel);
  }
  if (!url || base::TrimUnicodeSpace(*url).empty()) return {};
  return *url;
}

Result<std::vector<std::string>> ProjectSync::RemoteBases() {
  auto kept = ZAR_TRY(KeptRemoteBases());
  return *kept;
}

Result<std::shared_ptr<const std::vector<std::string>>> ProjectSync::KeptRemoteBases() {
  std::call_once(bases_watch_once_, [&] {
    bases_path_ = remotes::StorePath(core_.Root);
    bases_watch_ = platform::FolderChanges::For(base::Dir(bases_path_));
  });
  const std::string& path = bases_path_;
  // Taken before the store is read, so a change between the two moves it.
  const std::optional<uint64_t> gen = bases_watch_ ? bases_watch_->Generation() : std::nullopt;
  if (gen) {
    if (auto v = vouched_bases_.load(); v && v->gen == *gen) return v->bases;
  }
  auto out = std::make_shared<std::vector<std::string>>();
  // The store keeps its own lock; the main lock is only for finding it.
  auto st = ZAR_TRY(rows_.storeForRead());
  if (st) {
    for (const remotes::Remote& r : ZAR_TRY(st->ListRemotes())) {
      if (!base::TrimUnicodeSpace(r.PublicBase).empty()) out->push_back(r.PublicBase);
    }
  }
  // A write of any process shows in the folder: the file itself, or its log and
  // journal beside it. Not so for a link or a file with other names.
  std::shared_ptr<const std::vector<std::string>> kept = std::move(out);
  if (gen && platform::FolderChanges::ShowsChangesOf(path)) {
    vouched_bases_.store(std::make_shared<const VouchedBases>(VouchedBases{*gen, kept}));
  }
  return kept;
}

}  // namespace zar::app
