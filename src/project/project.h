// What a project is (a folder holding a .zevarizov directory) and how every command
// finds its root. Stateless; any number of threads may call these.
#pragma once

#include <string>

#include "base/error.h"

namespace zar::project {

// True when <folder>/.zevarizov exists (links followed) and is a directory.
bool IsProject(const std::string& folder);
// The absolute project root: root_option itself when given (never walked upwards),
// else the nearest folder at or above working_dir that is a project.
Result<std::string> Discover(const std::string& working_dir, const std::string& root_option);
// <root>/.zevarizov, the configuration folder.
std::string Dir(const std::string& root);
// <root>/_zar, the folder of authored interface files.
std::string FrontDir(const std::string& root);

}  // namespace zar::project
