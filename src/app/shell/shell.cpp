#include "app/shell/project_shell.h"

#include <cstdlib>

#include "app/core/core.h"
#include "app/index/file_index.h"
#include "app/maps/project_maps.h"
#include "app/reads/project_reads.h"
#include "app/sync/project_sync.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/writer.h"

namespace zar::app {

bool validPluginCatalogURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7f) return false;
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  std::string lower = base::ToLowerAscii(scheme);
  if (lower != "http" && lower != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!base::HasPrefix(rest, "//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty();
}

Result<app::Info> ProjectShell::SetProjectName(std::string_view name_in) {
  const std::string name(base::TrimUnicodeSpace(name_in));
  const char* env = std::getenv("ZAR_PROJECT_NAME");
  {
    // Written under the lock, and taken in also with the environment's name (which
    // stays the one shown): the file is this engine's own change, not one to read back.
    auto lk = core_.lock();
    ZAR_CHECK(config::SetString(core_.Root, "project", "name", name));
    core_.changeConfigLocked([&](config::Config& cfg) {
      if (env == nullptr || *env == '\0') {
        cfg.Project.Name = name.empty() ? config::internal::projectName(core_.Root) : name;
      }
    });
  }
  return reads_.Info();
}

Result<app::Info> ProjectShell::SetPluginCatalog(std::string_view url_in) {
  const std::string url(base::TrimUnicodeSpace(url_in));
  if (!url.empty() && !validPluginCatalogURL(url)) return Fail(ErrPluginCatalogURL);
  {
    auto lk = core_.lock();
    ZAR_CHECK(config::SetString(core_.Root, "plugins", "catalog", url));
    core_.changeConfigLocked([&](config::Config& cfg) { cfg.Plugins.Catalog = url; });
  }
  return reads_.Info();
}

app::ShellStatus ProjectShell::ShellStatus() {
  app::ShellStatus out;
  out.Scan = index_.GetScanStatus();
  out.Sync = sync_.SyncProgress();
  out.Map = maps_.MapStatus();
  return out;
}

}  // namespace zar::app
