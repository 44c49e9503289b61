// The sync room: remotes and bindings with their credentials, the push, pull, ping and
// status runs, and the one progress record of remote sync.
//
// Remote and binding records live in the sync store (SyncRows, opened lazily: reading
// never creates sync.sqlite); secrets live only in config.toml, written through the
// configuration writers and loaded again into the engine's copy, and never leave the
// room in a record. Every change publishes a bindings-changed notice on the sync topic.
//
// A run reads its binding, remote and credential under the main lock, releases it and
// moves data through the remote's adapter on the caller's thread; one push or pull runs
// at a time in the engine (sync_mu_). A binding of another volume syncs that volume's
// folder, passing the volume's read guard (push) or write guard (pull).
//
// Thread-safe. Lock order: the main lock, released before sync_mu_ is taken; sync_mu_
// is a leaf held only to read or change the progress record.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/main_lock.h"
#include "app/events/events.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/published.h"
#include "config/config.h"
#include "net/http.h"
#include "remotes/pull.h"
#include "remotes/push.h"
#include "remotes/records.h"

namespace zar::remotes {
class Blob;
class Store;
}

namespace zar::platform {
class FolderChanges;
}

namespace zar::app {

class Core;
class FileIndex;
class SyncRows;
class TrashRows;

// A remote to create, or the changes to one. Credentials ride along to be written into
// the configuration; the record is decoded from requests and never encoded.
struct RemoteInput {
  std::string Name;
  std::string Provider;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string PublicBase;
  bool PathStyle = false;
  std::string AccessKey;
  std::string SecretKey;
  std::string Username;
  std::string Password;
  std::string AuthMode;
  std::string IdentityFile;
  std::string KeyPassphrase;

  static constexpr auto JsonFields() {
    using json::Field;
    using R = RemoteInput;
    return json::Fields(Field("name", &R::Name), Field("provider", &R::Provider), Field("endpoint", &R::Endpoint),
                        Field("region", &R::Region), Field("bucket", &R::Bucket),
                        Field("publicBase", &R::PublicBase), Field("pathStyle", &R::PathStyle),
                        Field("accessKey", &R::AccessKey), Field("secretKey", &R::SecretKey),
                        Field("username", &R::Username), Field("password", &R::Password),
                        Field("authMode", &R::AuthMode), Field("identityFile", &R::IdentityFile),
                        Field("keyPassphrase", &R::KeyPassphrase));
  }
};

// What the sync store holds: of the whole store, or of one binding.
struct SyncStatus {
  std::vector<remotes::Remote> Remotes;
  std::vector<remotes::Binding> Bindings;
  std::vector<remotes::Object> Objects;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("remotes", &SyncStatus::Remotes), Field("bindings", &SyncStatus::Bindings),
                        Field("objects", &SyncStatus::Objects));
  }
};

// One downloadable endpoint script.
struct EndpointScript {
  std::string ID;
  std::string Name;
  std::string Filename;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("id", &EndpointScript::ID), Field("name", &EndpointScript::Name),
                        Field("filename", &EndpointScript::Filename));
  }
};
// The fixed table of endpoint scripts.
const std::vector<EndpointScript>& EndpointScripts();

// A rendered endpoint script: its file name and bytes.
struct RenderedScript {
  std::string Filename;
  std::string Bytes;
};

inline const Sentinel ErrInvalidRemoteName{"invalid remote name"};
inline const Sentinel ErrSyncProviderChange{"sync provider cannot change"};

class ProjectSync {
 public:
  // index is used only once the engine is open.
  ProjectSync(Core& core, SyncRows& rows, TrashRows& trash, FileIndex& index)
      : core_(core), rows_(rows), trash_(trash), index_(index) {}

  // ---- Remotes and bindings ----
  Result<std::vector<remotes::Remote>> ListRemotes();
  Result<remotes::Remote> AddRemote(const RemoteInput& in);
  Result<remotes::Remote> UpdateRemote(std::string_view id, const RemoteInput& in);
  // Whether writing in (onto the stored remote id, or as a new remote when id is empty)
  // reaches past the project: a folder remote reads and fills any folder of the machine,
  // and an SFTP remote in mode "agent" or "key" signs in with the desktop user's agent or
  // any key file the process can read. Such writes are for administrators only.
  Result<bool> RemoteWriteNeedsAdmin(std::string_view id, const RemoteInput& in);
  // The remote with its bindings, their objects and its credential table.
  Status RemoveRemote(std::string_view id);
  // A new shared key for an HTTP-folder remote; the key is not returned.
  Status RotateRemoteKey(std::string_view id);
  // The bindings of one remote, or all for "".
  Result<std::vector<remotes::Binding>> ListBindings(std::string_view remote_id);
  Result<remotes::Binding> AddBinding(std::string_view remote_id, std::string_view path, std::string_view prefix);
  Status RemoveBinding(std::string_view id);

  // ---- Listeners ----
  // Ordered by name without regard to case, then id; none without a sync store.
  Result<std::vector<remotes::Listener>> ListListeners();
  // A new listener with a fresh key in config.toml; enabled unless told otherwise.
  Result<remotes::Listener> AddListener(std::string_view name, std::string_view path, std::string_view prefix,
                                        std::optional<bool> enabled = std::nullopt);
  // Blank name and path keep theirs; a prefix counts only with a path.
  Result<remotes::Listener> UpdateListener(std::string_view id, std::string_view name, std::string_view path,
                                           std::string_view prefix, std::optional<bool> enabled);
  Status DeleteListener(std::string_view id);
  // A new key; the old one is refused from the next request on.
  Status RotateListener(std::string_view id);
  // The handler of listener id for the local server (which checked that a key header
  // is there); read_only withholds writes. The main lock is held only to look up.
  net::Handler DumbHTTPListenerHandler(std::string_view id, bool read_only);

  // The script of the table entry script_id filled with the HTTP-folder remote's key and
  // bucket; "remote not found" for an unknown script, remote or another provider.
  Result<RenderedScript> RenderEndpointScript(std::string_view remote_id, std::string_view script_id);

  // ---- Runs ----
  // The objects come back with their paths in volume form. A pull ends with the files
  // it wrote in the index, whether it finished or stopped on the way.
  remotes::PushOutcome SyncPush(const base::Context& ctx, std::string_view binding_id);
  remotes::PullOutcome SyncPull(const base::Context& ctx, std::string_view binding_id);
  // A connection test of the remote; no progress.
  Status SyncPing(const base::Context& ctx, std::string_view remote_id);
  // The whole store for "", else the one binding with its remote and objects.
  Result<app::SyncStatus> SyncStatus(std::string_view binding_id);
  // The public URL of the newest pushed copy of a project file; "" when there is none.
  std::string publicObjectURL(std::string_view path);
  // The public bases of the remotes that have one, in the store's order.
  Result<std::vector<std::string>> RemoteBases();
  // The same list as one shared object, the same one for as long as the store's folder
  // is seen unchanged, so a caller keeping what it made from the list can tell by its
  // address whether the list is still the one it used.
  Result<std::shared_ptr<const std::vector<std::string>>> KeptRemoteBases();

  // ---- Progress ----
  // A copy of the record.
  app::SyncProgress SyncProgress();

  // ---- Package interface: the room's steps, for its tests ----
  // The sync store (mu_ held); without create, null when sync.sqlite does not exist.
  Result<std::shared_ptr<remotes::Store>> ensureRemotesStore(bool create) REQUIRES(mainLock);
  // The shared validation of a new or changed remote; id, time and mode left empty.
  static Result<remotes::Remote> prepareRemote(const std::string& root, const RemoteInput& in);
  // Writes what the provider keeps of the input into the configuration (mu_ held).
  Status writeRemoteCreds(std::string_view id, std::string_view provider, const RemoteInput& in,
                          const config::SyncCredential& stored);
  static Status writeSFTPCreds(const std::string& root, std::string_view id, const RemoteInput& in,
                               const config::SyncCredential& stored);
  // Fills AuthMode from the configuration copy (mu_ held).
  void attachAuthMode(remotes::Remote& r) REQUIRES(mainLock);
  // 32 secure random bytes in the URL-safe alphabet without padding: 43 characters.
  static Result<std::string> newSyncHTTPFolderKey();
  Result<std::shared_ptr<remotes::Blob>> openSyncBlob(const std::string& root, bool has_cred,
                                                      const remotes::Remote& remote,
                                                      const config::SyncCredential& cred);
  static void closeSyncBlob(remotes::Blob& blob);
  // Starts a run unless one is running.
  bool beginSync(std::string_view kind, std::string_view binding_id, std::string_view remote_name,
                 std::string_view path);
  void onSyncProgress(std::string_view kind, std::string_view binding_id, std::string_view remote_name,
                      std::string_view path, int64_t done, int64_t total, std::string_view current, int64_t changed,
                      int64_t skipped);
  app::SyncProgress endSync(int64_t done, int64_t total, int64_t changed, int64_t skipped, const Status& st,
                            int64_t kept = 0);
  // A copy of the record with Bindings set, published; the record stays as it is.
  void publishBindingsChanged();

 private:
  // What a run reads under the main lock.
  struct runPlan;
  Result<runPlan> prepareRun(std::string_view binding_id, bool pull);
  remotes::ProgressFunc progressOf(const std::string& kind, const runPlan& plan);

  Core& core_;
  SyncRows& rows_;
  TrashRows& trash_;  // where a pull keeps the local edits it replaces
  FileIndex& index_;  // brought in line with what a pull wrote
  std::mutex sync_mu_;             // guards sync_state_
  app::SyncProgress sync_state_;  // the last run's record, all zero before the first
  // RemoteBases' last answer and the store folder's change count it was read under, for
  // the content-security policy every response of the server carries: while the
  // folder's watch saw nothing change, sync.sqlite is as it was. Read by every request
  // without a lock; the watch is made on first use (null: none).
  struct VouchedBases {
    uint64_t gen = 0;
    std::shared_ptr<const std::vector<std::string>> bases;
  };
  base::Published<VouchedBases> vouched_bases_;
  std::string bases_path_;  // sync.sqlite's path, worked out once
  std::once_flag bases_watch_once_;
  std::shared_ptr<platform::FolderChanges> bases_watch_;
};

}  // namespace zar::app
