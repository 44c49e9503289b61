// What tells a file unchanged without reading it: this program's build, the clock the
// file system stamps changes with, whether a change time lies far enough back that any
// later change must show as a later one, and whether a folder's times come from this
// machine's clock at all. Free functions; thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zar::base {

// This program's build as the linker named it (the GNU build id note), in hex; empty
// when it has none.
const std::string& ProgramBuildID();

// The clock the file system stamps changes with, in nanoseconds since 1970.
int64_t FsClockNow();

// The facts of an entry as one line of text: its type, permission bits, device and
// inode, and for anything but a folder (or for a folder too when folder_times) its size,
// modification and change times. Equal facts of a settled entry mean an unchanged one.
std::string FactsOf(const struct stat& st, bool folder_times);

// Whether any change after since (FsClockNow then) would show in the entry's change
// time. A stamp with a fraction is the kernel's clock (at worst cut to a tenth of a
// microsecond); a stamp in whole seconds may lie up to two seconds (the coarsest file
// systems) before its change.
bool SettledBefore(const struct stat& st, int64_t since);

// The device of the folder at abs when it is on a local file system whose times come
// from this machine's clock; a network file system stamps changes by its server's.
std::optional<dev_t> LocalDevice(const std::string& abs);

}  // namespace zar::base
