// The folders of exports that were removed, kept empty for the stages that follow.
//
// A recompile writes a stage with a folder per page and then removes the export it
// replaced, folder by folder. On a file system mounted to discard freed blocks at once,
// every removed folder waits for the disk, so removing a thousand page folders takes
// seconds while moving them takes milliseconds. An export's folders are therefore moved,
// once they are empty, into ".zevarizov/cache/site-folders", and a stage takes its
// folders from there before it makes new ones. A folder is only ever taken empty, owned
// by this user and with the mode a new one would get, so what a stage holds is exactly
// what it would hold had every folder been made anew.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace zar::site {

// The file mode creation mask of this process, read where reading it changes nothing;
// none when it cannot be read.
std::optional<mode_t> creationMask();

// The folder of the kept folders of the project at root.
std::string keptFoldersPath(std::string_view root);

// Removes the folder at abs with everything in it, as base::RemoveAll does, moving each
// folder of it into the kept folders of root once it is empty (while they number fewer
// than a bound, and only where a move is possible; any other folder is removed).
Status removeExportTree(std::string_view root, const std::string& abs);

// Makes the folders of one stage, taking kept folders where it can. Thread-safe.
class stageFolders {
 public:
  // stage_abs: the stage; folders are taken only for paths below it.
  stageFolders(std::string root, std::string stage_abs);
  stageFolders(const stageFolders&) = delete;
  stageFolders& operator=(const stageFolders&) = delete;

  // Makes the folder dir and its missing parents (mode 0755 before the process mask),
  // as base::MkdirAll does.
  Status make(const std::string& dir);

 private:
  // Puts a kept folder at dir (whose parent exists); false when none could be taken.
  bool take(const std::string& dir);

  const std::string kept_;
  const std::string stage_;
  std::mutex mu_;
  bool listed_ = false;  // names_ was read from the kept folders
  bool usable_ = true;   // false once a move failed for a reason other than a race
  std::vector<std::string> names_;
  std::unordered_set<std::string> made_;  // folders known to be there
};

}  // namespace zar::site
