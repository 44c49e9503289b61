// The plugin set that ships in a folder "plugins" beside the executable: found at every
// open of a project and brought into it in the name of "included-release". Missing
// plugins are installed, plugins on another release updated, and every one approved,
// granted and enabled: the set is part of the program, so no key of the project's trust
// store is asked for, while a package whose signature fails is refused as any package
// is. Quarantined plugins, development builds and an operator's disable are left alone. Nothing here fails the open: every failure is one line on standard
// error. Runs on the opening thread before any other thread reaches the engine.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugins/sets.h"
#include "base/context.h"
#include "base/error.h"
#include "plugins/host/registry.h"
#include "plugins/lifecycle/grants.h"
#include "plugins/lifecycle/staging.h"

namespace zar::app {

class ProjectPlugins;

inline constexpr std::string_view kIncludedActor = "included-release";
inline constexpr std::string_view kIncludedApprovalNote = "Included with ZAR";

// The set folder beside the running executable (its links resolved): "" with no error
// when the release carries no set.
Result<std::string> includedSetDirectory();
// The same for the executable at exe.
Result<std::string> includedSetDirectoryFor(const std::string& exe);
// The places beside the executable at exe whose state decides what that lookup and the
// provisioning of the set find: the "plugins" folder and the release's marker file.
std::vector<std::string> includedSetPlacesFor(const std::string& exe);

// Whether the package needs no work at this open, judged on the registry copy's entry
// (null when the plugin is not registered).
bool includedSettled(const plugins::RegistryPlugin* entry, const firstPartySetPackage& pkg);

// One package of the included set on its way in.
struct prepared {
  firstPartySetPackage Package;
  bool Staged = false;  // Stage holds the staged archive
  plugins::Stage Stage;
  std::vector<plugins::Grant> Requests;  // the grants the archive's manifest requests
};

// The open's provisioning over the engine's plugin facade. Lines go to diag (one call a
// line, without the date, which the writer adds); unset, they go to standard error.
class IncludedPlugins {
 public:
  using DiagnosticWriter = std::function<void(std::string_view line)>;

  IncludedPlugins(ProjectPlugins& plugins, std::string root, DiagnosticWriter diag = {});

  // Discovery and provisioning of the set beside the running executable.
  void loadIncludedPlugins();
  // Discovery from exe in place of the running executable.
  void loadIncludedPluginsFor(const std::string& exe);
  // Brings the project's plugins up to the set in dir.
  Status provisionIncludedSet(const base::Context& ctx, const std::string& dir, const SetProgress& progress);
  // Installs or updates, approves, grants and enables one prepared package; entry is
  // its registry copy entry, null when it was not registered.
  Status activateIncluded(const prepared& item, const plugins::RegistryPlugin* entry);

 private:
  void provisionFound(const Result<std::string>& dir);
  void say(std::string_view line) const;

  ProjectPlugins& plugins_;
  std::string root_;
  DiagnosticWriter diag_;
};

// Writes the local date and time, a space and line to standard error in one write.
void writeDiagnosticLine(std::string_view line);

}  // namespace zar::app
