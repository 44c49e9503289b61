// The endpoint scripts a user downloads to turn a PHP web host into an HTTP folder.
#include <string>
#include <string_view>
#include <vector>

#include "app/core/core.h"
#include "app/sync/project_sync.h"
#include "base/unicode.h"
#include "remotes/blob.h"
#include "remotes/dumbserver_php.h"
#include "remotes/store/store.h"

namespace zar::app {

const std::vector<EndpointScript>& EndpointScripts() {
  static const std::vector<EndpointScript> table{
      {.ID = "php-dumbserver", .Name = "PHP dumb HTTP folder", .Filename = "dumbserver.php"}};
  return table;
}

Result<RenderedScript> ProjectSync::RenderEndpointScript(std::string_view remote_id, std::string_view script_id) {
  const std::string_view want = base::TrimUnicodeSpace(script_id);
  const EndpointScript* entry = nullptr;
  for (const EndpointScript& e : EndpointScripts()) {
    if (e.ID == want) entry = &e;
  }
  if (!entry) return Fail(remotes::ErrRemoteNotFound);
  std::string key;
  std::string bucket;
  {
    auto lk = core_.lock();
    auto st = ZAR_TRY(ensureRemotesStore(false));
    if (!st) return Fail(remotes::ErrRemoteNotFound);
    const remotes::Remote r = ZAR_TRY(st->GetRemote(remote_id));
    const std::string provider = ZAR_TRY(remotes::NormalizeProvider(r.Provider));
    if (provider != "http-folder") return Fail(remotes::ErrRemoteNotFound);
    const auto& creds = core_.cfgLocked().Sync.Credentials;
    if (auto it = creds.find(r.ID); it != creds.end()) key = it->second.Key;
    bucket = r.Bucket;
  }
  if (base::TrimUnicodeSpace(key).empty()) return Fail(remotes::ErrCredentialsMissing);
  return RenderedScript{.Filename = entry->Filename, .Bytes = ZAR_TRY(remotes::RenderDumbserverPHP(key, bucket))};
}

}  // namespace zar::app
