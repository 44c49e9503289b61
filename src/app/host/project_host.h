// The host room: the engine's operations on the operator's own machine, outside the
// index. Host lists the desktop applications and diagnostics; OpenIn opens a project
// file or folder in one of them and ShowInHostFolder shows it in the file manager, both
// following a managed link file to its target; BrowseHost lists the host's folders one
// level at a time (outside the home folder only with the write capability).
//
// Thread-safe. OpenIn and ShowInHostFolder hold the main lock from the link test until
// the program has started; Host and BrowseHost take no engine lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/main_lock.h"
#include "app/errors.h"
#include "base/error.h"
#include "base/json.h"
#include "host/report.h"

namespace zar::app {

class Core;

// ErrLinkTargetInvalid and ErrWriteOutsideHome are in app/errors.h.
inline const Sentinel ErrNoHostFolder{"path has no host folder"};

struct HostBrowseDir {
  std::string Name;
  std::string Path;
  bool operator==(const HostBrowseDir&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &HostBrowseDir::Name), json::Field("path", &HostBrowseDir::Path));
  }
};

// One browse step: the folder listed, its parent ("" when none) and its readable child folders.
struct HostBrowse {
  std::string Dir;
  std::string Parent;
  std::vector<HostBrowseDir> Dirs;
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("dir", &HostBrowse::Dir), Field("parent", &HostBrowse::Parent, json::OmitEmpty),
                        Field("dirs", &HostBrowse::Dirs));
  }
};

class ProjectHost {
 public:
  explicit ProjectHost(Core& core) : core_(core) {}

  // The host report with the openers of enabled plugins.
  std::vector<host::Entry> Host();
  // Opens path (plain or volume form; a managed link opens its target) with app ("" is "desktop").
  Status OpenIn(std::string_view path, std::string_view app);
  // Shows path in the file manager.
  Status ShowInHostFolder(std::string_view path);
  // Lists dir ("" is the home folder, "\" the mounted file systems).
  Result<HostBrowse> BrowseHost(std::string_view dir, bool can_write);

 private:
  // The absolute path to act on, with mu_ held.
  Result<std::string> hostTargetLocked(std::string_view path, std::string* root, std::string* rel) REQUIRES(mainLock);

  Core& core_;
};

// Browse steps, exposed for the package's tests.
Status rejectHostBrowseEscape(std::string_view dir);
Result<std::string> operatorHomeDir();
bool withinOperatorHome(std::string_view dir, std::string_view home);
bool hostBrowseRequiresWrite(std::string_view dir, std::string_view home);
std::optional<std::string> hostBrowseParent(std::string_view dir);

}  // namespace zar::app
