// base::RemoveAll with a say over each folder it empties.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace zar::base {

// Called for each folder RemoveAll has emptied, by its name inside the open folder
// parent_fd; true when it took the folder away itself, which then is not removed.
using FolderTaker = std::function<bool(int parent_fd, const std::string& name)>;

// RemoveAll (fsutil.h) that offers each emptied folder to take_folder first.
Status RemoveAllTaking(const std::string& path, const FolderTaker& take_folder);

}  // namespace zar::base
