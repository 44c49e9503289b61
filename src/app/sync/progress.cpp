// The progress record of remote sync: one run at a time, every step published after
// sync_mu_ is released.
#include "app/core/core.h"
#include "app/events/hub.h"
#include "app/sync/project_sync.h"

namespace zar::app {

bool ProjectSync::beginSync(std::string_view kind, std::string_view binding_id, std::string_view remote_name,
                            std::string_view path) {
  app::SyncProgress rec;
  {
    std::lock_guard lk(sync_mu_);
    if (sync_state_.Running) return false;
    sync_state_ = app::SyncProgress{};
    sync_state_.Running = true;
    sync_state_.Kind = std::string(kind);
    sync_state_.BindingID = std::string(binding_id);
    sync_state_.RemoteName = std::string(remote_name);
    sync_state_.Path = std::string(path);
    rec = sync_state_;
  }
  core_.events().publishSync(rec);
  return true;
}

void ProjectSync::onSyncProgress(std::string_view kind, std::string_view binding_id, std::string_view remote_name,
                                 std::string_view path, int64_t done, int64_t total, std::string_view current,
                                 int64_t changed, int64_t skipped) {
  app::SyncProgress rec;
  {
    std::lock_guard lk(sync_mu_);
    sync_state_.Running = true;
    sync_state_.Kind = std::string(kind);
    sync_state_.BindingID = std::string(binding_id);
    sync_state_.RemoteName = std::string(remote_name);
    sync_state_.Path = std::string(path);
    sync_state_.Current = std::string(current);
    sync_state_.Done = done;
    sync_state_.Total = total;
    sync_state_.Changed = changed;
    sync_state_.Skipped = skipped;
    sync_state_.Kept = 0;
    sync_state_.Error.clear();
    rec = sync_state_;
  }
  core_.events().publishSync(rec);
}

app::SyncProgress ProjectSync::endSync(int64_t done, int64_t total, int64_t changed, int64_t skipped,
                                       const Status& st, int64_t kept) {
  app::SyncProgress rec;
  {
    std::lock_guard lk(sync_mu_);
    sync_state_.Running = false;
    sync_state_.Current.clear();
    sync_state_.Done = done;
    if (total > 0) sync_state_.Total = total;
    sync_state_.Changed = changed;
    sync_state_.Skipped = skipped;
    sync_state_.Kept = kept;
    sync_state_.Error = st ? std::string() : st.error().Message();
    rec = sync_state_;
  }
  core_.events().publishSync(rec);
  return rec;
}

app::SyncProgress ProjectSync::SyncProgress() {
  std::lock_guard lk(sync_mu_);
  return sync_state_;
}

void ProjectSync::publishBindingsChanged() {
  app::SyncProgress rec = SyncProgress();
  rec.Bindings = true;
  core_.events().publishSync(rec);
}

}  // namespace zar::app
