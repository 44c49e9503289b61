// The stamp in front of the process's plain diagnostic lines, those that belong to no
// project log: the local date and time and a space. Safe from any thread.
#pragma once

#include <string>

namespace zar::base {

// "2006/01/02 15:04:05 " for now, in local time ("" when it cannot be had).
std::string LocalLogStamp();

}  // namespace zar::base
